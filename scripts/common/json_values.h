// Readers of JSON values shared by every layer: the test for a value that
// holds nothing (the service's documents and the tool's arguments count
// emptiness the same way), and member access that tolerates documents of an
// unexpected shape.
#pragma once

#include <string_view>

#include "common/json_text.h"

namespace gadri {

// True for a value that holds nothing: absent (nullptr), null, false, a
// number equal to zero, empty text, an empty list or an empty object.
bool is_empty_value(const Json* value);

// The member `key` of `object`, or nullptr when `object` is not an object or
// lacks the key.
const Json* member(const Json& object, std::string_view key);

}  // namespace gadri

// Small readers of the service's JSON documents, shared by the artist,
// template and read-back code: the text form of an id, the test for a value
// that holds nothing, and member access that tolerates documents of an
// unexpected shape.
#pragma once

#include <string>
#include <string_view>

#include "common/json_text.h"

namespace gadri::draft {

// The text form of an id or name: a text as it stands, an integer (or a
// number with no fraction) as its decimal digits, any other value as its
// JSON text.
std::string text_form(const Json& value);

// True for a value that holds nothing: absent (nullptr), null, false, a
// number equal to zero, empty text, an empty list or an empty object.
bool is_empty_value(const Json* value);

// The member `key` of `object`, or nullptr when `object` is not an object or
// lacks the key.
const Json* member(const Json& object, std::string_view key);

}  // namespace gadri::draft

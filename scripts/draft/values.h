// Small readers of the service's JSON documents, shared by the artist,
// template and read-back code: the text form of an id, and (from
// common/json_values.h) the test for a value that holds nothing and member
// access that tolerates documents of an unexpected shape.
#pragma once

#include <string>

#include "common/json_text.h"
#include "common/json_values.h"

namespace gadri::draft {

// The text form of an id or name: a text as it stands, an integer (or a
// number with no fraction) as its decimal digits, any other value as its
// JSON text.
std::string text_form(const Json& value);

}  // namespace gadri::draft

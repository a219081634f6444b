/*
 * Converts an id held as JSON to the text used in requests and messages.
 */
#include "draft/values.h"

#include <cmath>
#include <cstdint>

namespace gadri::draft {

std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Whole-valued floats print as integer digits, so 123.0 gives "123". The bound keeps the
        // value below 2^53, where doubles hold integers exactly and the int64 cast is in range.
        // Fractional, huge, NaN or infinite values fall through to JSON text.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
            return std::to_string(static_cast<std::int64_t>(d));
    }
    return json_text(value);
}

}  // namespace gadri::draft

#include "draft/values.h"

#include <cmath>
#include <cstdint>

namespace gadri::draft {

std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
            return std::to_string(static_cast<std::int64_t>(d));
    }
    return json_text(value);
}

bool is_empty_value(const Json* value) {
    if (value == nullptr || value->is_null()) return true;
    if (value->is_boolean()) return !value->get<bool>();
    if (value->is_number()) return value->get<double>() == 0.0;
    if (value->is_string()) return value->get_ref<const std::string&>().empty();
    if (value->is_array() || value->is_object()) return value->empty();
    return false;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace gadri::draft

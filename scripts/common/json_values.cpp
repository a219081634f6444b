/*
 * Tests whether a JSON value holds nothing, and looks up object members without throwing, so
 * callers can pass the result of member() straight to is_empty_value().
 */
#include "common/json_values.h"

#include <string>

namespace gadri {

bool is_empty_value(const Json* value) {
    if (value == nullptr || value->is_null()) return true;
    if (value->is_boolean()) return !value->get<bool>();
    // Integers are compared through double, so a number of any kind equal to zero, -0.0 included,
    // counts as empty.
    if (value->is_number()) return value->get<double>() == 0.0;
    if (value->is_string()) return value->get_ref<const std::string&>().empty();
    if (value->is_array() || value->is_object()) return value->empty();
    return false;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    // The returned pointer points into object and is valid only while object is alive and
    // unchanged.
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace gadri

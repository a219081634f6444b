// Names of the cases of parameterized suites, so that each case is listed
// under the same readable name in every build (the default would print the
// case's bytes).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

// The case's place in its table, then `text` with each run of characters
// other than ASCII letters and digits written as one "_".
inline std::string case_name(size_t index, std::string_view text) {
    std::string name = std::to_string(index);
    bool gap = true;
    for (char c : text) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word) {
            if (gap) name += '_';
            name += c;
        }
        gap = !word;
    }
    return name;
}

// Name generator of INSTANTIATE_TEST_SUITE_P: names each case by one of its
// text members, as in NamedBy<&ValueCase::what>{}.
template <auto Member>
struct NamedBy {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return case_name(info.index, info.param.*Member);
    }
};

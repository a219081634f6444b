// Names of the cases of parameterized suites, so that each case is listed
// under the same readable name in every build (the default would print the
// case's bytes).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

// A case's name, made from its text alone, so that a row added or moved
// renames no other case: the ASCII words of `text` (runs of letters and
// digits) joined by "_". A text that is not just such words between single
// spaces (punctuation, other letters, white space that matters) also gets a
// hash of its whole bytes, so that texts differing only there get names of
// their own; the empty text is "empty". Two rows of one table with the same
// text fail the suite as duplicate names.
inline std::string case_name(std::string_view text) {
    if (text.empty()) return "empty";
    std::string name;
    bool gap = false;
    bool plain = text.front() != ' ' && text.back() != ' ';
    for (char c : text) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word) {
            if (gap && !name.empty()) name += '_';
            name += c;
        } else if (c != ' ' || gap) {
            plain = false;
        }
        gap = !word;
    }
    if (plain) return name;
    std::uint32_t hash = 2166136261u;  // 32-bit FNV-1a
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    static constexpr char kHex[] = "0123456789abcdef";
    if (!name.empty()) name += '_';
    for (int shift = 28; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 0xF];
    return name;
}

// Name generator of INSTANTIATE_TEST_SUITE_P: names each case by one of its
// text members, as in NamedBy<&ValueCase::what>{}.
template <auto Member>
struct NamedBy {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return case_name(info.param.*Member);
    }
};

#pragma once
// Readable names for parameterised cases: CTest lists every case by its name, so a
// failing row says which case broke instead of showing the parameter's bytes. Give the
// case type a `name`, pass NameOfCase() to the instantiation and print the case by its
// name (CTest's name carries what gtest prints for the parameter):
//
//     void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
//     INSTANTIATE_TEST_SUITE_P(Faults, RetryTest, ::testing::ValuesIn(kCases),
//                              prov::test::NameOfCase());
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace prov::test {

// `text` as a test name: letters and digits kept, every other run of characters one '_'
// (none at either end). "status lost, 2x" -> "status_lost_2x".
inline std::string CaseName(std::string_view text) {
    std::string name;
    bool gap = false;
    for (char ch : text) {
        if (std::isalnum(static_cast<unsigned char>(ch)) != 0) {
            if (gap && !name.empty()) {
                name += '_';
            }
            name += ch;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name.empty() ? std::string("unnamed") : name;
}

// Name generator for a case type with a `name` member (text).
struct NameOfCase {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return CaseName(info.param.name);
    }
};

}  // namespace prov::test

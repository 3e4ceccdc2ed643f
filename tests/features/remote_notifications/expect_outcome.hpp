#pragma once
// One row of a table of cases: a result that must succeed (`error` null) or fail with that text.
#include <gtest/gtest.h>

#include <string_view>

namespace mivora::testing {

template <class R>
void expect_outcome(const R& result, const char* error, std::string_view name) {
    if (!error) {
        EXPECT_TRUE(result) << name << ": " << result.error();
    } else {
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), error) << name;
    }
}

}  // namespace mivora::testing

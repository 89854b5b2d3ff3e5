// A row of a table of directive texts and what the tenant check answers, for the nginx tests.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "nginx/directive_check.hpp"

namespace hd::nginx {

struct DirectiveCase {
  const char* text;
  const char* refusal;  // nullptr: accepted
};

inline void expectDirectiveOutcome(const DirectiveCase& tc) {
  auto got = checkCustomerDirectives(tc.text);
  if (tc.refusal) {
    ASSERT_TRUE(got.has_value()) << tc.text;
    EXPECT_EQ(*got, tc.refusal) << tc.text;
  } else {
    EXPECT_FALSE(got.has_value()) << tc.text << " -> " << got.value_or("");
  }
}

}  // namespace hd::nginx

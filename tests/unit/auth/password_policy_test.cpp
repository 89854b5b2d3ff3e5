// The password policy check: bytes versus characters, Unicode categories, the special
// class, and every failing rule's message in order.
#include <gtest/gtest.h>

#include "services/password_policy.hpp"

namespace hd::services {
namespace {

// Folds the result into one string, so a single comparison checks both the verdict and the exact
// wording: "" for accepted, the full message otherwise.
std::string check(const PasswordPolicy& p, std::string_view pw) {
  auto s = ValidatePasswordWithPolicy(p, pw);
  return s ? "" : s.error().msg;
}

TEST(PasswordPolicyCheck, Table) {
  // The default policy leaves only the special-character rule off, so switching that on in the
  // copy gives a policy where all five rules can fail together.
  const PasswordPolicy def;
  PasswordPolicy all = def;
  all.RequireSpecial = true;
  // Filled by position: the minimum length comes first and the special-character rule last.
  // Policies with a single rule switched on let a row fail for that rule alone.
  PasswordPolicy none{0, false, false, false, false};
  PasswordPolicy special{0, false, false, false, true};
  PasswordPolicy min8{8, false, false, false, false};

  struct Case {
    const char* name;
    // A reference to one of the policies above, not a copy, so they have to stay alive until the
    // loop has run.
    const PasswordPolicy& policy;
    std::string password;
    std::string error;  // empty: accepted
  };
  // Four two-byte characters make 8 bytes and meet a minimum of 8. Some literals are split after a
  // hex escape because the escape swallows every hex digit that follows: "\x83" directly before
  // "abc123" would be read as one oversized escape.
  const Case cases[] = {
      {"default passes", def, "Sommer2024", ""},
      {"twelve lower-case letters and digits", def, "abcdef123456",
       "password policy: at least one uppercase letter required"},
      {"every rule fails, in order", all, "", "password policy: minimum 8 characters required; "
       "at least one uppercase letter required; at least one lowercase letter required; "
       "at least one number required; at least one special character required"},
      {"length counts bytes: four two-byte characters", min8, "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", ""},
      {"seven bytes are too short", min8, "abcdefg", "password policy: minimum 8 characters required"},
      {"Unicode upper and lower case", def, "\xc3\x84pfel\xc3\xb6l1", ""},  // Äpfelöl1
      {"Greek upper and lower", def, "\xce\xa3\xcf\x83" "abc123", ""},          // Σσabc123
      {"Arabic-Indic digit counts as a number", def, "Abcdefg\xd9\xa3", ""},  // U+0663
      {"superscript two is no decimal digit", def, "Abcdefgh\xc2\xb2",  // U+00B2 (No)
       "password policy: at least one number required"},
      {"titlecase letter is neither upper nor lower", def, "\xc7\x85" "bcdefg1",  // U+01C5 Lt, then lower
       "password policy: at least one uppercase letter required"},
      {"blank is special", special, "a b", ""},
      {"symbol is special", special, "abc\xe2\x82\xac", ""},  // €
      {"letters and digits only", special, "abcABC123\xe4\xb8\xad",  // 中 is a letter (Lo)
       "password policy: at least one special character required"},
      {"invalid UTF-8 is the replacement character, a special", special, "abc\xff", ""},
      {"invalid UTF-8 is no upper-case letter", def, "abcdefg1\xc3",
       "password policy: at least one uppercase letter required"},
      {"nothing required", none, "", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(check(tc.policy, tc.password), tc.error) << tc.name;
}

TEST(PasswordPolicyCheck, JSONForm) {
  // Pins the keys and the default values together. The parentheses around the expected object are
  // needed because the preprocessor would otherwise split the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(PasswordPolicy{}.ToJSON(),
            (boost::json::object{{"min_length", 8},
                                 {"require_uppercase", true},
                                 {"require_lowercase", true},
                                 {"require_number", true},
                                 {"require_special", false}}));
}

}  // namespace
}  // namespace hd::services

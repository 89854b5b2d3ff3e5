/*
 * Loads the password rules and checks passwords against them. Loading starts from the struct's
 * defaults and overwrites one field per recognised row, so whatever is not read keeps its default.
 * Checking sets four flags in one pass over the characters, then compares them and the length with
 * the rules.
 */
#include "services/password_policy.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/envelope.hpp"

namespace hd::services {
namespace {

bool isLetter(std::int8_t type) {
  return type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
         type == U_MODIFIER_LETTER || type == U_OTHER_LETTER;
}

}  // namespace

boost::json::object PasswordPolicy::ToJSON() const {
  return {{"min_length", MinLength},
          {"require_uppercase", RequireUppercase},
          {"require_lowercase", RequireLowercase},
          {"require_number", RequireNumber},
          {"require_special", RequireSpecial}};
}

PasswordPolicy LoadPasswordPolicy(db::Session& db) {
  PasswordPolicy p;
  auto rows = db.query("SELECT key, value FROM panel_settings WHERE key LIKE 'password_%'");
  if (!rows) return p;
  for (const auto& row : *rows) {
    std::string_view key = row[0].c_str();
    // A NULL value reads as empty text, which switches a rule off just as "false" does.
    std::string_view value = row[1].is_null() ? std::string_view() : std::string_view(row[1].c_str());
    bool on = value == "true";
    if (key == "password_min_length") {
      std::int64_t n = http::parseIntParam(value, -1);
      // Out-of-range numbers are ignored, not clamped: "3" or "200" leaves the minimum at 8.
      if (n >= 4 && n <= 128) p.MinLength = n;
    } else if (key == "password_require_uppercase") {
      p.RequireUppercase = on;
    } else if (key == "password_require_lowercase") {
      p.RequireLowercase = on;
    } else if (key == "password_require_number") {
      p.RequireNumber = on;
    } else if (key == "password_require_special") {
      p.RequireSpecial = on;
    }
  }
  return p;
}

Status ValidatePasswordWithPolicy(const PasswordPolicy& p, std::string_view password) {
  bool upper = false, lower = false, digit = false, special = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(password.data());
  const auto len = static_cast<std::int32_t>(password.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c;
    // U8_NEXT moves i past the whole sequence, which is why the loop header has no increment.
    U8_NEXT(s, i, len, c);
    // U+FFFD is a symbol, so an invalid sequence counts as a special character below.
    if (c < 0) c = 0xFFFD;  // not valid UTF-8
    auto type = static_cast<std::int8_t>(u_charType(c));
    upper = upper || type == U_UPPERCASE_LETTER;
    lower = lower || type == U_LOWERCASE_LETTER;
    digit = digit || type == U_DECIMAL_DIGIT_NUMBER;
    // Blanks count as special too, while a letter without case, such as a Chinese one, sets no
    // flag at all.
    special = special || (!isLetter(type) && type != U_DECIMAL_DIGIT_NUMBER);
  }

  std::vector<std::string> msgs;
  // Bytes are counted, not characters: four "é" take two bytes each and meet a minimum of 8.
  if (static_cast<std::int64_t>(password.size()) < p.MinLength)
    msgs.push_back(fmt::format("minimum {} characters required", p.MinLength));
  if (p.RequireUppercase && !upper) msgs.emplace_back("at least one uppercase letter required");
  if (p.RequireLowercase && !lower) msgs.emplace_back("at least one lowercase letter required");
  if (p.RequireNumber && !digit) msgs.emplace_back("at least one number required");
  if (p.RequireSpecial && !special) msgs.emplace_back("at least one special character required");
  if (msgs.empty()) return ok();
  return failf("password policy: {}", fmt::join(msgs, "; "));
}

Status ValidatePassword(db::Session& db, std::string_view password) {
  return ValidatePasswordWithPolicy(LoadPasswordPolicy(db), password);
}

}  // namespace hd::services

// The password policy: a minimum length in bytes and four character-class rules, kept in
// the panel settings "password_min_length" (4-128, default 8) and
// "password_require_uppercase" / "_lowercase" / "_number" / "_special" (a row switches the
// rule on only when its value is exactly "true"; without a row the defaults hold: upper,
// lower and digit required, special not).
//
// Every operation that sets a login password checks it and answers the error text as is:
//
//   if (auto s = services::ValidatePassword(db, req.NewPassword); !s)
//     return c.JSON(400, http::failure(s.error().msg, s.error().msg));
//
// The text is "password policy: " followed by every failing rule's message, in rule order,
// joined by "; ", e.g. "password policy: minimum 8 characters required; at least one
// number required". Characters are read as UTF-8 (an invalid sequence is U+FFFD) and
// classed by their Unicode general category through ICU: upper case Lu, lower case Ll,
// digit Nd, special anything that is neither a letter (L*) nor Nd.
// The policy is read from the database at every call; nothing is cached.
#pragma once
#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::services {

struct PasswordPolicy {
  std::int64_t MinLength = 8;
  bool RequireUppercase = true;
  bool RequireLowercase = true;
  bool RequireNumber = true;
  bool RequireSpecial = false;

  // {"min_length", "require_uppercase", "require_lowercase", "require_number", "require_special"}
  boost::json::object ToJSON() const;
};

// One query for the "password_%" settings; a failed query gives the defaults.
PasswordPolicy LoadPasswordPolicy(db::Session& db);

Status ValidatePasswordWithPolicy(const PasswordPolicy& p, std::string_view password);
Status ValidatePassword(db::Session& db, std::string_view password);

}  // namespace hd::services

// Helpers shared by the AuthHandler's source files (not used outside this folder).
#pragma once
#include <string>
#include <utility>

#include "db/db.hpp"
#include "models/accounts.hpp"

namespace hd::handlers::authdetail {

// First and last name of a customer's or reseller's own row; empty for administrators,
// for a missing row and when the read fails.
std::pair<std::string, std::string> accountNames(db::DB& db, const models::User& u);

}  // namespace hd::handlers::authdetail

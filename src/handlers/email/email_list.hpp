// The paged lists of mailboxes and forwarders (administrator, reseller and customer): one
// count and one page statement, values bound as parameters, the order from the sort map
// only, the customer's name joined to the page's rows alone. Each list names its table, the
// columns its search matches and the columns of its page. Defined in mailbox_list.cpp.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "db/db.hpp"
#include "handlers/common/tables.hpp"
#include "models/list_search.hpp"

#include "core/clock.hpp"

namespace pqxx {
class field;
class row;
}
namespace hd::http {
class Context;
}

namespace hd::handlers::emailshared {

struct MailList {
  std::string_view table;                     // "mailboxes"
  std::string_view searchRows;                // its search rows (models/list_search.hpp)
  std::array<std::string_view, 2> searched;   // the columns its search matches besides the customer's names
  std::string_view columns;                   // the page's, qualified; the customer's first and last name follow
  const SortColumns& sort;
};

// The rows a list shows: conditions on the list's table only, each parenthesised, all hold.
struct MailListFilter {
  std::vector<std::string> conditions;
  db::Params params;
  std::string_view owner;  // "reseller " on a reseller's list: its log texts say so
  models::CustomerScope scope;  // the customers a search may match by their names
  std::vector<std::string> sources;  // the rows listed (reseller_rows.hpp); none: the table

  // Binds `v` and returns its placeholder ("$3").
  std::string param(db::Value v);
};

// A customer's rows (0: every customer's), narrowed by the query's "subscription_id"; a value
// that is not a whole number names no subscription.
MailListFilter ownerMailListFilter(http::Context& c, const MailList& l, std::uint64_t customerID);
// The rows of the calling reseller's customers; nullopt after answering 401 or 404.
std::optional<MailListFilter> resellerMailListFilter(http::Context& c, db::DB& db, const MailList& l);

// A page row's time stamp; a null or unreadable one reads as the zero time.
TimePoint mailListTime(const pqxx::field& f);

// One answered item from a page row (the list's columns first) and the customer's name.
using MailListItem = std::function<boost::json::object(const pqxx::row&, std::string customerName)>;
// Answers the page; false after answering 500.
bool answerMailList(http::Context& c, db::DB& db, const MailList& l, MailListFilter f, const MailListItem& item);

}  // namespace hd::handlers::emailshared

/*
 * Builds SQL from table definitions and records and runs it on pooled PostgreSQL connections. The
 * Session methods assemble text and numbered parameters and hand them to run or runFrequent. In a
 * DB these lead to send, which uses the request scope's connection or leases one; in a Tx, run
 * uses the transaction's own work. Both paths go through timed, which logs slow statements and
 * turns exceptions into Error values. DB::transaction marks the scope's connection while its
 * callback runs, so plain statements made meanwhile take another connection.
 */
#include "db/db.hpp"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include <pqxx/pqxx>

#include "core/request_scope.hpp"
#include "core/rfc3339.hpp"
#include "db/record_engine.hpp"

namespace pqxx {
// Lets pqxx bind a SqlParam like a built-in type: the null flag becomes SQL NULL, anything else is
// sent as its text, and the server takes the type from where the placeholder stands.
template <>
struct string_traits<hd::db::SqlParam> {
  static constexpr const char* name() noexcept { return "hd::db::SqlParam"; }
  static constexpr bool has_null() noexcept { return true; }
  static bool is_null(const hd::db::SqlParam& p) { return p.null; }
  static hd::db::SqlParam null() { return {}; }
  static void from_string(const char str[], hd::db::SqlParam& p) { p = {false, str}; }
  static std::string to_string(const hd::db::SqlParam& p) { return p.text; }
};
}  // namespace pqxx

namespace hd::db {

struct DB::State {
  PoolPtr pool;
  Options opts;
};

namespace {

using detail::quoteIdent;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// The server's primary message without DETAIL/HINT lines (those can quote stored values).
Error errorText(const std::exception& e) {
  if (auto se = dynamic_cast<const pqxx::sql_error*>(&e)) {
    std::string text = se->what();
    text = text.substr(0, text.find('\n'));
    // The two-space forms come before the one-space form, which would otherwise match first and
    // leave a blank at the front. The prefix is put back in one fixed shape below.
    for (std::string_view prefix : {"ERROR:  ", "FATAL:  ", "ERROR: "})
      if (text.starts_with(prefix)) text = text.substr(prefix.size());
    // libpq names the error's position so when it lacks the statement's text (a prepared
    // statement); for one sent with its text the position is on a later line, dropped above.
    if (auto at = text.rfind(" at character "); at != std::string::npos &&
        at + 14 < text.size() && text.find_first_not_of("0123456789", at + 14) == std::string::npos)
      text.resize(at);
    // 23505 is PostgreSQL's unique violation. It gets a kind of its own, so callers can tell a
    // duplicate without searching the message.
    std::string state = se->sqlstate();
    std::string kind = state == "23505" ? std::string(kDuplicateKey) : std::string();
    if (state.empty()) return Error(fmt::format("ERROR: {}", text), kind);
    return Error(fmt::format("ERROR: {} (SQLSTATE {})", text, state), kind);
  }
  return Error(trimRight(e.what()));
}

// A connection the server closed or lost (a restart, a terminated backend, the network):
// libpq's broken connection, or the server saying it ends the session.
bool connectionLost(const std::exception& e) {
  if (dynamic_cast<const pqxx::broken_connection*>(&e)) return true;
  auto se = dynamic_cast<const pqxx::sql_error*>(&e);
  if (!se) return false;
  std::string_view state = se->sqlstate();
  // Class 08 holds the connection exceptions; 57P01, 57P02 and 57P03 are an administrator's
  // shutdown, a crash shutdown and a server not accepting connections now.
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

// A lost connection is the request's shortage (503 with Retry-After, never the driver's
// text); the text of any failure is noted, so no answer passes it on.
Error toError(const std::exception& e) {
  Error err = errorText(e);
  if (connectionLost(e)) {
    RequestScope::noteShortage(RequestScope::Shortage::Database);
    // Replaces the kind that errorText chose; the message stays as it was and is noted below like
    // any other.
    err.kind = std::string(kConnectionLost);
  }
  RequestScope::noteDatabaseError(err.msg);
  return err;
}

// The layer's own plain-text line (outside production only).
void mapperLog(const DB::State& st, std::string_view what, double ms, std::string_view sql) {
  if (st.opts.quiet) return;
  time_t secs = std::time(nullptr);
  struct tm tmv;
  localtime_r(&secs, &tmv);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tmv);
  std::string line = fmt::format("{} [db] {} [{:.3f}ms] {}\n", stamp, what, ms, sql);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    // A failed write drops the rest of the line, so trouble with standard output costs a log line
    // and not the statement.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// A whole number beyond bigint's range (2^63 to 2^64-1 arrive as unsigned ids).
bool beyondBigint(const SqlParam& p) {
  constexpr std::string_view kMax = "9223372036854775807";
  const auto& t = p.text;
  // Null, empty and anything but plain digits is ruled out here, so negative numbers and fractions
  // never count as beyond the range.
  if (p.null || t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
  // Without leading zeros a longer number is the larger, and equal lengths compare as text:
  // 9223372036854775808 has 19 digits like kMax and sorts after it. A text of zeros only leaves no
  // digits and is in range.
  auto digits = std::string_view(t).substr(std::min(t.find_first_not_of('0'), t.size()));
  return digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax);
}

// A read that compares a stored id with an id beyond what any column stores finds nothing:
// "record not found", not PostgreSQL's range error.
bool readOfIDBeyondRange(const std::exception& e, const std::string& sql, const std::vector<SqlParam>* params) {
  auto se = dynamic_cast<const pqxx::sql_error*>(&e);
  // 22003 is PostgreSQL's "numeric value out of range". Any other error, or a statement timed
  // without its parameters, is reported as it is.
  if (!se || se->sqlstate() != "22003" || !params) return false;
  // Leading blanks and brackets are skipped, so "(SELECT ..." counts as a read. An INSERT or
  // UPDATE keeps its range error, since there the value was to be stored.
  auto head = std::string_view(sql).substr(std::min(sql.find_first_not_of(" \t\n("), sql.size()));
  if (!(head.size() >= 6 && (strncasecmp(head.data(), "SELECT", 6) == 0 || strncasecmp(head.data(), "WITH", 4) == 0)))
    return false;
  return std::any_of(params->begin(), params->end(), beyondBigint);
}

// The one place where statements meet the clock, the log and the error conversion. fn must do the
// whole exchange with the server, because only what it throws in here becomes an Error.
template <class Fn>
Result<pqxx::result> timed(const DB::State& st, const std::string& sql, Fn&& fn,
                           const std::vector<SqlParam>* params = nullptr) {
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  try {
    // Called inside the try, so an exception from the hook fails the statement before it is sent.
    if (st.opts.onStatement) st.opts.onStatement(sql);
    pqxx::result r = fn();
    double ms = elapsed();
    if (ms > static_cast<double>(st.opts.slowThreshold.count()))
      mapperLog(st, fmt::format("SLOW SQL >= {}ms", st.opts.slowThreshold.count()), ms, sql);
    return r;
  } catch (const std::exception& e) {
    // Comes before toError, so an id that cannot exist is neither logged nor noted as a database
    // error.
    if (readOfIDBeyondRange(e, sql, params)) return std::unexpected(Error(std::string(kNotFound), std::string(kNotFound)));
    Error err = toError(e);
    mapperLog(st, err.msg, elapsed(), sql);
    return std::unexpected(err);
  }
}

std::vector<SqlParam> toParams(const Params& ps) {
  std::vector<SqlParam> out;
  out.reserve(ps.size());
  for (const auto& p : ps) out.push_back(toParam(p));
  return out;
}

// An empty condition gives no WHERE at all, which would reach the whole table; updateImpl and
// removeImpl therefore refuse one before they get here.
std::string whereClause(const Query& q) { return q.cond.empty() ? std::string() : " WHERE (" + q.cond + ")"; }

// Without an order of its own a query is sorted by the primary key, so that pages cut by LIMIT and
// OFFSET follow a fixed order. A negative lim means no limit, while 0 is sent as LIMIT 0 and
// returns no rows.
std::string orderClause(const TableDef& t, const Query& q) {
  std::string s;
  if (!q.order.empty()) s = " ORDER BY " + q.order;
  else if (t.pk >= 0) s = " ORDER BY " + t.columns[static_cast<std::size_t>(t.pk)].quoted;
  if (q.lim >= 0) s += fmt::format(" LIMIT {}", q.lim);
  if (q.off > 0) s += fmt::format(" OFFSET {}", q.off);
  return s;
}

// Worded like PostgreSQL's own undefined-column error (42703), but raised before a statement is
// sent.
Error unknownColumn(const TableDef& t, std::string_view col) {
  return Error(fmt::format("ERROR: column \"{}\" of relation \"{}\" does not exist (SQLSTATE 42703)", col, t.name));
}

void readRow(const TableDef& t, void* rec, const pqxx::row& row, const std::vector<int>& fields) {
  // One column iterator for the row: each field taken by index would copy the result's
  // shared handles (atomic counts), which long lists paid for on every value.
  auto f = row.begin();
  for (std::size_t c = 0; c < fields.size(); ++c, ++f) {
    // fields[c] is the record's column for result column c. A negative one is skipped, and the
    // iterator still moves on with c, so the two stay in step.
    if (fields[c] < 0) continue;
    detail::readField(t.ref(rec, static_cast<std::size_t>(fields[c])), f->c_str(), f->size(), f->is_null());
  }
}

}  // namespace

// Written as a PostgreSQL array literal to be bound as one parameter: ids 3, 5 and 8 give {3,5,8},
// and no ids give {}.
std::string idArray(const std::vector<std::uint64_t>& ids) {
  std::string s = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(ids[i]);
  }
  s += '}';
  return s;
}

// Every item is quoted, so commas, braces, empty strings and the word NULL stay plain text. Only
// the quote and the backslash need escaping inside: a"b gives {"a\"b"}.
std::string textArray(const std::vector<std::string>& items) {
  std::string s = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ',';
    s += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += '"';
  }
  s += '}';
  return s;
}

SqlParam toParam(const Value& v) {
  // Each kind of value becomes text, and only nullptr becomes a null parameter: an empty string is
  // sent as an empty string, and the number 42 as "42".
  return std::visit(
      [](const auto& x) -> SqlParam {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return SqlParam{};
        else if constexpr (std::is_same_v<T, bool>) return SqlParam{false, x ? "true" : "false"};
        else if constexpr (std::is_same_v<T, std::string>) return SqlParam{false, x};
        else if constexpr (std::is_same_v<T, TimePoint>) {
          SqlParam p{false, {}};
          appendRFC3339UTC(p.text, x, 6);
          return p;
        } else return SqlParam{false, fmt::format("{}", x)};
      },
      v);
}

// ---- Session ----

Query Session::byKey(const TableDef& t, Value id) {
  // The key is $1, so a caller that adds conditions numbers its own from $2. The table must have a
  // primary key, since t.pk is used as an index unchecked.
  Query q;
  q.cond = t.columns[static_cast<std::size_t>(t.pk)].quoted + " = $1";
  q.params.push_back(std::move(id));
  return q;
}

Result<std::int64_t> Session::exec(const std::string& sql, const Params& params) {
  auto r = run(sql, toParams(params));
  if (!r) return std::unexpected(r.error());
  return static_cast<std::int64_t>(r->affected_rows());
}

Result<pqxx::result> Session::query(const std::string& sql, const Params& params) {
  return run(sql, toParams(params));
}

// One statement carries all records, with placeholders numbered on across the rows: two records of
// three columns give ($1, $2, $3), ($4, $5, $6). Ids made by the database are written back into
// the records.
Status Session::insertImpl(const TableDef& t, void* const* recs, std::size_t n) {
  if (n == 0) return ok();
  const ColumnDef* pkc = t.pk >= 0 ? &t.columns[static_cast<std::size_t>(t.pk)] : nullptr;
  bool serial = pkc && pkc->kind == 3;
  // A serial id is left to the database unless every record brings its own.
  bool withId = true;
  if (serial) {
    std::size_t zero = 0;
    for (std::size_t r = 0; r < n; ++r) zero += detail::isZero(t.ref(recs[r], static_cast<std::size_t>(t.pk)));
    // One column list serves every row, so the id column is either there for all records or for
    // none.
    if (zero != 0 && zero != n) return fail("insert: records with and without ids in one statement");
    withId = zero == 0;
  }
  // The clock is read once, so records stamped by this statement get the same time.
  TimePoint now = detail::nowMicros();
  std::string cols;
  std::vector<int> used;
  for (int i : t.storedColumns) {
    if (i == t.pk && !withId) continue;
    if (!cols.empty()) cols += ", ";
    cols += t.columns[static_cast<std::size_t>(i)].quoted;
    used.push_back(i);
  }
  std::vector<SqlParam> params;
  params.reserve(used.size() * n);
  std::string values;
  for (std::size_t r = 0; r < n; ++r) {
    if (r) values += ", ";
    values += '(';
    for (std::size_t k = 0; k < used.size(); ++k) {
      const ColumnDef& c = t.columns[static_cast<std::size_t>(used[k])];
      FieldRef f = t.ref(recs[r], static_cast<std::size_t>(used[k]));
      if (c.autoCreateTime || c.autoUpdateTime) detail::stampTime(f, now, false);
      params.push_back(detail::fieldParam(c, f));
      if (k) values += ", ";
      values += fmt::format("${}", params.size());
    }
    values += ')';
  }
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES {}", t.quotedName, cols, values);
  if (serial && !withId) sql += " RETURNING " + pkc->quoted;
  auto res = run(sql, params);
  if (!res) return std::unexpected(res.error());
  if (serial && !withId) {
    // Returned ids are matched to the records by position, so row r must belong to the r-th group
    // of VALUES.
    for (std::size_t r = 0; r < n && r < res->size(); ++r) {
      const pqxx::field f = (*res)[static_cast<pqxx::result::size_type>(r)][0];
      detail::readField(t.ref(recs[r], static_cast<std::size_t>(t.pk)), f.c_str(), f.size(), f.is_null());
    }
  }
  return ok();
}

// A record without a key goes straight to an INSERT. One with a key is updated first, and only
// when no row matched is it inserted under the id it brought.
Status Session::saveImpl(const TableDef& t, void* rec) {
  if (t.pk < 0 || detail::isZero(t.ref(rec, static_cast<std::size_t>(t.pk)))) return insertImpl(t, &rec, 1);
  auto n = updateAllColumns(t, rec);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return insertImpl(t, &rec, 1);
  return ok();
}

// Unlike saveImpl this never creates a row: an unset key, or a key that matches nothing, is
// answered with kNotFound.
Status Session::updateWholeImpl(const TableDef& t, void* rec) {
  if (t.pk < 0 || detail::isZero(t.ref(rec, static_cast<std::size_t>(t.pk))))
    return fail(std::string(kNotFound), std::string(kNotFound));
  auto n = updateAllColumns(t, rec);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return fail(std::string(kNotFound), std::string(kNotFound));
  return ok();
}

// Every stored column of the record by its key (which must be set), updated_at stamped.
Result<std::int64_t> Session::updateAllColumns(const TableDef& t, void* rec) {
  TimePoint now = detail::nowMicros();
  std::vector<SqlParam> params;
  // The key goes in first because the WHERE clause names it as $1; the assigned columns follow
  // from $2.
  params.push_back(detail::fieldParam(t.columns[static_cast<std::size_t>(t.pk)], t.ref(rec, static_cast<std::size_t>(t.pk))));
  std::string sets;
  for (int i : t.storedColumns) {
    if (i == t.pk) continue;
    const ColumnDef& c = t.columns[static_cast<std::size_t>(i)];
    FieldRef f = t.ref(rec, static_cast<std::size_t>(i));
    if (c.autoUpdateTime) detail::stampTime(f, now, true);
    if (c.autoCreateTime) detail::stampTime(f, now, false);
    params.push_back(detail::fieldParam(c, f));
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{} = ${}", c.quoted, params.size());
  }
  auto sql = fmt::format("UPDATE {} SET {} WHERE {} = $1", t.quotedName, sets,
                         t.columns[static_cast<std::size_t>(t.pk)].quoted);
  auto res = run(sql, params);
  if (!res) return std::unexpected(res.error());
  return static_cast<std::int64_t>(res->affected_rows());
}

Status Session::upsertImpl(const TableDef& t, void* rec, std::string_view conflict,
                           const std::vector<std::string_view>& columns) {
  int key = t.findColumn(conflict);
  if (key < 0) return std::unexpected(unknownColumn(t, conflict));
  const ColumnDef* pkc = t.pk >= 0 ? &t.columns[static_cast<std::size_t>(t.pk)] : nullptr;
  // An unset id is left out of the column list so that the database assigns it.
  bool withId = pkc && !detail::isZero(t.ref(rec, static_cast<std::size_t>(t.pk)));
  TimePoint now = detail::nowMicros();
  std::string cols, values, assign;
  std::vector<SqlParam> params;
  for (int i : t.storedColumns) {
    if (i == t.pk && !withId) continue;
    const ColumnDef& c = t.columns[static_cast<std::size_t>(i)];
    FieldRef f = t.ref(rec, static_cast<std::size_t>(i));
    if (c.autoCreateTime || c.autoUpdateTime) detail::stampTime(f, now, c.autoUpdateTime);
    params.push_back(detail::fieldParam(c, f));
    if (!cols.empty()) {
      cols += ", ";
      values += ", ";
    }
    cols += c.quoted;
    values += fmt::format("${}", params.size());
    // EXCLUDED is the row the INSERT proposed, so an update on conflict reuses the values already
    // bound. Columns stamped on update are assigned whether or not the caller names them.
    if (c.autoUpdateTime) assign += fmt::format("{}{} = EXCLUDED.{}", assign.empty() ? "" : ", ", c.quoted, c.quoted);
  }
  for (auto name : columns) {
    int i = t.findColumn(name);
    if (i < 0) return std::unexpected(unknownColumn(t, name));
    const ColumnDef& c = t.columns[static_cast<std::size_t>(i)];
    // Already assigned in the loop above; PostgreSQL refuses a statement that sets the same column
    // twice.
    if (c.autoUpdateTime) continue;
    assign += fmt::format("{}{} = EXCLUDED.{}", assign.empty() ? "" : ", ", c.quoted, c.quoted);
  }
  // Empty when the caller names no column and the table has none that is stamped on update. DO
  // UPDATE SET needs at least one assignment.
  if (assign.empty()) return fail("upsert: no columns named");
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT ({}) DO UPDATE SET {}", t.quotedName, cols,
                                values, t.columns[static_cast<std::size_t>(key)].quoted, assign);
  // DO UPDATE returns a row on either path, so after a conflict the record receives the id of the
  // row that was already there.
  if (pkc) sql += " RETURNING " + pkc->quoted;
  auto res = run(sql, params);
  if (!res) return std::unexpected(res.error());
  if (pkc && !res->empty()) {
    const pqxx::field f = (*res)[0][0];
    detail::readField(t.ref(rec, static_cast<std::size_t>(t.pk)), f.c_str(), f.size(), f.is_null());
  }
  return ok();
}

Result<std::int64_t> Session::updateImpl(const TableDef& t, const Query& q, const Sets& sets, bool touch) {
  if (q.cond.empty()) return fail("WHERE conditions required");
  if (sets.empty()) return fail("update: no columns named");
  // The condition's parameters keep their places at the front, since its text already names them.
  // With two of them the first assigned value becomes $3.
  std::vector<SqlParam> params = toParams(q.params);
  std::string assign;
  bool touched = false;
  for (const auto& s : sets) {
    int i = t.findColumn(s.column);
    if (i < 0) return std::unexpected(unknownColumn(t, s.column));
    const ColumnDef& c = t.columns[static_cast<std::size_t>(i)];
    if (c.autoUpdateTime) touched = true;
    if (!assign.empty()) assign += ", ";
    if (auto e = std::get_if<Expr>(&s.value)) {
      // An Expr becomes part of the statement's text as it stands, for things like a counter's own
      // increment; only a Value is bound as a parameter.
      assign += fmt::format("{} = {}", c.quoted, e->sql);
    } else {
      params.push_back(toParam(std::get<Value>(s.value)));
      assign += fmt::format("{} = ${}", c.quoted, params.size());
    }
  }
  // With touch set, the update-time columns are stamped unless the caller assigned one itself. The
  // leading comma is right because sets was not empty, so assign already holds something.
  if (touch && !touched) {
    for (int i : t.storedColumns) {
      const ColumnDef& c = t.columns[static_cast<std::size_t>(i)];
      if (!c.autoUpdateTime) continue;
      params.push_back(toParam(Value(detail::nowMicros())));
      assign += fmt::format(", {} = ${}", c.quoted, params.size());
    }
  }
  auto res = run(fmt::format("UPDATE {} SET {}{}", t.quotedName, assign, whereClause(q)), params);
  if (!res) return std::unexpected(res.error());
  return static_cast<std::int64_t>(res->affected_rows());
}

// Only fields that differ from zero are written, so this cannot set a column back to 0 or to an
// empty text; updateWholeImpl or updateImpl can. Update-time columns are stamped in any case.
Result<std::int64_t> Session::updateNonZeroImpl(const TableDef& t, void* rec) {
  if (t.pk < 0 || detail::isZero(t.ref(rec, static_cast<std::size_t>(t.pk)))) return fail("WHERE conditions required");
  TimePoint now = detail::nowMicros();
  std::vector<SqlParam> params;
  params.push_back(detail::fieldParam(t.columns[static_cast<std::size_t>(t.pk)], t.ref(rec, static_cast<std::size_t>(t.pk))));
  std::string assign;
  for (int i : t.storedColumns) {
    if (i == t.pk) continue;
    const ColumnDef& c = t.columns[static_cast<std::size_t>(i)];
    FieldRef f = t.ref(rec, static_cast<std::size_t>(i));
    if (c.autoUpdateTime) detail::stampTime(f, now, true);
    else if (detail::isZero(f)) continue;
    params.push_back(detail::fieldParam(c, f));
    if (!assign.empty()) assign += ", ";
    assign += fmt::format("{} = ${}", c.quoted, params.size());
  }
  // Nothing to set means no statement is sent, and no row counts as changed.
  if (assign.empty()) return 0;
  auto res = run(fmt::format("UPDATE {} SET {} WHERE {} = $1", t.quotedName, assign,
                             t.columns[static_cast<std::size_t>(t.pk)].quoted),
                 params);
  if (!res) return std::unexpected(res.error());
  return static_cast<std::int64_t>(res->affected_rows());
}

Result<std::int64_t> Session::removeImpl(const TableDef& t, const Query& q) {
  if (q.cond.empty()) return fail("WHERE conditions required");
  auto res = run(fmt::format("DELETE FROM {}{}", t.quotedName, whereClause(q)), toParams(q.params));
  if (!res) return std::unexpected(res.error());
  return static_cast<std::int64_t>(res->affected_rows());
}

// next gives the address of the record that the coming row fills and is called once for each row.
// sized, when given, hears the number of rows first, so the caller can make room.
Status Session::selectImpl(const TableDef& t, const Query& q, const std::function<void*()>& next,
                           const std::function<void(std::size_t)>& sized) {
  auto sql = fmt::format("SELECT {} FROM {}{}{}", t.selectList, t.quotedName, whereClause(q), orderClause(t, q));
  // find/first: one row by a condition written in code, the reads every request makes.
  bool frequent = q.lim == 1 && q.off == 0;
  auto res = frequent ? runFrequent(sql, toParams(q.params)) : run(sql, toParams(q.params));
  if (!res) return std::unexpected(res.error());
  // Rows are read by position, so t.selectList must name the columns in the order of
  // storedColumns.
  std::vector<int> fields(t.storedColumns.begin(), t.storedColumns.end());
  if (sized) sized(static_cast<std::size_t>(res->size()));
  for (const auto& row : *res) readRow(t, next(), row, fields);
  return ok();
}

Result<std::int64_t> Session::countImpl(const TableDef& t, const Query& q) {
  // Order, limit and offset are left out, so the count covers all matching rows and not just one
  // page.
  auto res = run(fmt::format("SELECT count(*) FROM {}{}", t.quotedName, whereClause(q)), toParams(q.params));
  if (!res) return std::unexpected(res.error());
  return (*res)[0][0].as<std::int64_t>();
}

Status Session::queryRecordsImpl(const TableDef& t, const std::string& sql, const Params& params,
                                 const std::function<void*()>& next) {
  // The statement is the caller's, so its columns may come in any order; readResultRecords pairs
  // them with the record by name.
  auto res = run(sql, toParams(params));
  if (!res) return std::unexpected(res.error());
  readResultRecords(t, *res, next);
  return ok();
}

void readResultRecords(const TableDef& t, const pqxx::result& res, const std::function<void*()>& next) {
  // Names are looked up once for the result instead of once for each row. A result column the
  // table does not know stays -1 and is ignored, and a field the result lacks keeps the value
  // next's record came with.
  std::vector<int> fields(static_cast<std::size_t>(res.columns()), -1);
  for (std::size_t c = 0; c < fields.size(); ++c) {
    const char* name = res.column_name(static_cast<pqxx::row::size_type>(c));
    fields[c] = name ? t.findColumn(name) : -1;
  }
  for (const auto& row : res) readRow(t, next(), row, fields);
}

// ---- DB and Tx ----

namespace {
std::mutex defaultsMu;
Options& defaultOptions() {
  static Options o;
  return o;
}
}  // namespace

void setDefaultOptions(Options opts) {
  std::lock_guard lk(defaultsMu);
  defaultOptions() = std::move(opts);
}

// Copies the defaults under their lock when the DB is made, so a later setDefaultOptions affects
// only DBs made after it.
DB::DB(PoolPtr pool) : DB(std::move(pool), [] {
  std::lock_guard lk(defaultsMu);
  return defaultOptions();
}()) {}

DB::DB(PoolPtr pool, Options opts) : st_(std::make_shared<State>(State{std::move(pool), std::move(opts)})) {}

const PoolPtr& DB::pool() const { return st_->pool; }
const Options& DB::options() const { return st_->opts; }

namespace {

// The request's connection, parked in its scope between statements.
struct ScopedLease final : RequestScope::Held {
  ScopedLease(const Pool* p, Pool::Lease l) : pool(p), lease(std::move(l)) {}
  bool releasable() const override { return !inTx; }
  const Pool* pool;
  Pool::Lease lease;
  bool inTx = false;  // a transaction runs on it: it stays, and plain statements go elsewhere
};

// The connection of this thread's request scope for `pool`, taken at the first statement.
// nullptr without a scope, while a transaction runs on the scope's connection (a statement
// inside the transaction's callback takes one of its own, as outside a request), and when
// the scope holds a connection of another pool.
Result<ScopedLease*> scopedLease(const PoolPtr& pool) {
  auto* scope = RequestScope::current();
  if (!scope) return nullptr;
  if (auto* held = scope->held()) {
    auto* l = dynamic_cast<ScopedLease*>(held);
    // A lease from another pool leads to another database connection, so it cannot serve this one.
    // The caller sees nullptr and leases for itself.
    if (!l || l->pool != pool.get() || l->inTx) return nullptr;
    return l;
  }
  auto lease = pool->acquire();
  if (!lease) return std::unexpected(lease.error());
  auto l = std::make_unique<ScopedLease>(pool.get(), std::move(*lease));
  // Taken before the move: the scope then owns the object, whose address does not change, and the
  // pointer is good only while the scope holds it.
  auto* p = l.get();
  scope->hold(std::move(l));
  return p;
}

// A broken connection leaves the scope and the pool.
void dropBroken(Pool::Lease& lease, bool scoped) {
  if (lease->is_open()) return;
  // The discard comes first, because the drop can end the ScopedLease that this reference points
  // into. Callers must not touch the lease afterwards.
  lease.discard();
  if (scoped) RequestScope::current()->drop();
}

}  // namespace

Result<pqxx::result> DB::run(const std::string& sql, const std::vector<SqlParam>& params) {
  return send(sql, params, false);
}

Result<pqxx::result> DB::runFrequent(const std::string& sql, const std::vector<SqlParam>& params) {
  return send(sql, params, true);
}

Result<pqxx::result> DB::send(const std::string& sql, const std::vector<SqlParam>& params, bool prepare) {
  auto scoped = scopedLease(st_->pool);
  if (!scoped) return std::unexpected(scoped.error());
  // Filled only when the scope has no connection to offer; it lives to the end of this call. The
  // result stays readable after that, because pqxx::result holds its own data.
  std::optional<Pool::Lease> own;
  if (!*scoped) {
    auto lease = st_->pool->acquire();
    if (!lease) return std::unexpected(lease.error());
    own = std::move(*lease);
  }
  Pool::Lease& lease = *scoped ? (*scoped)->lease : *own;
  auto r = timed(*st_, sql, [&] {
    if (prepare) {
      // Prepared statements belong to one connection, so their names are kept with the lease,
      // keyed by the SQL text. The first text prepared becomes hd_p0, the next hd_p1.
      auto& names = lease.prepared();
      auto it = names.find(sql);
      // Once kPreparedPerConnection is reached, known texts still run prepared, and new ones fall
      // through to exec_params below.
      if (it == names.end() && names.size() < kPreparedPerConnection) {
        std::string name = fmt::format("hd_p{}", names.size());
        lease->prepare(name, sql);
        it = names.emplace(sql, std::move(name)).first;
      }
      if (it != names.end()) {
        // Each statement commits by itself. A pqxx connection takes one transaction object at a
        // time, so this one must end with the lambda, before the connection is used again.
        pqxx::nontransaction n(*lease);
        return n.exec_prepared(it->second, pqxx::prepare::make_dynamic_params(params));
      }
    }
    pqxx::nontransaction n(*lease);
    return n.exec_params(sql, pqxx::prepare::make_dynamic_params(params));
  }, &params);
  if (!r) dropBroken(lease, *scoped != nullptr);
  return r;
}

// All statements share one transaction, so the first failure undoes those before it and the rest
// are not run.
Status DB::execAll(const std::vector<std::string>& statements) {
  return transaction([&](Tx& tx) -> Status {
    for (const auto& sql : statements)
      if (auto r = tx.exec(sql); !r) return std::unexpected(r.error());
    return ok();
  });
}

Status DB::transaction(const std::function<Status(Tx&)>& fn) {
  // Inside a request the transaction runs on the request's connection: a request never
  // holds two, so a full pool cannot deadlock on requests waiting for a second one.
  auto scoped = scopedLease(st_->pool);
  if (!scoped) return std::unexpected(scoped.error());
  ScopedLease* sl = *scoped;
  std::optional<Pool::Lease> own;
  if (!sl) {
    auto lease = st_->pool->acquire();
    if (!lease) return std::unexpected(lease.error());
    own = std::move(*lease);
  }
  Pool::Lease& lease = sl ? sl->lease : *own;
  // Clears the mark however the block is left. With a leased connection of its own the pointer is
  // null and there is nothing to mark.
  struct InTx {
    ScopedLease* l;
    explicit InTx(ScopedLease* x) : l(x) { if (l) l->inTx = true; }
    ~InTx() { if (l) l->inTx = false; }
  };
  Status result;
  {
    InTx mark(sl);
    try {
      pqxx::work w(*lease);
      Tx tx(st_.get(), w);
      Status s;
      // An exception from the callback becomes a failed Status here, so it takes the same rollback
      // as an error the callback returned.
      try {
        s = fn(tx);
      } catch (const std::exception& e) {
        s = std::unexpected(toError(e));
      }
      if (!s) {
        try {
          // The abort can throw on a lost connection; that is swallowed so the caller gets the
          // callback's error, which came first.
          w.abort();
        } catch (...) {
        }
        result = s;
      } else {
        // Success is set only after the commit has returned; a commit that throws is caught below
        // and reported as a failure.
        w.commit();
        result = ok();
      }
    } catch (const std::exception& e) {
      result = std::unexpected(toError(e));
    }
  }
  // Must stay outside the block above: dropping the connection can end the ScopedLease, which InTx
  // still writes to and the transaction object still uses.
  dropBroken(lease, sl != nullptr);
  return result;
}

Result<pqxx::result> Tx::run(const std::string& sql, const std::vector<SqlParam>& params) {
  // After a failed statement PostgreSQL refuses further ones in the transaction until a rollback,
  // so a caller that wants to go on after an error wraps the risky part in savepoint().
  return timed(*st_, sql, [&] { return work_->exec_params(sql, pqxx::prepare::make_dynamic_params(params)); }, &params);
}

Status Tx::savepoint(const std::function<Status(Tx&)>& fn) {
  // Savepoint names only need to be unique among the open ones.
  thread_local unsigned depth = 0;
  struct Depth {
    Depth() { ++depth; }
    ~Depth() { --depth; }
  } guard;
  // The guard has raised depth already: the outermost savepoint on a thread is hd_sp1, and one
  // opened inside its callback hd_sp2.
  const std::string name = fmt::format("hd_sp{}", depth);
  auto direct = [&](const std::string& sql) { return timed(*st_, sql, [&] { return work_->exec(sql); }); };
  if (auto r = direct("SAVEPOINT " + name); !r) return std::unexpected(r.error());
  Status s;
  try {
    Tx inner(st_, *work_);
    s = fn(inner);
  } catch (const std::exception& e) {
    s = std::unexpected(toError(e));
  }
  // Undoes only what fn did. The transaction is usable again, so the outer callback may pass this
  // error on or carry on without it.
  if (!s) {
    (void)direct("ROLLBACK TO SAVEPOINT " + name);
    return s;
  }
  // Releasing keeps the changes as part of the surrounding transaction, which can still undo them
  // if it fails later.
  if (auto r = direct("RELEASE SAVEPOINT " + name); !r) return std::unexpected(r.error());
  return ok();
}

}  // namespace hd::db

// The data layer's handle: every read and write of a record, transactions and savepoints.
//
//   db::DB db(pool);                       // cheap to copy; shares the pool
//   models::User u; u.Email = "a@b.c"; u.Password = hash;
//   if (auto s = db.insert(u); !s) ...     // writes what the record holds; u.ID is set
//   auto got = db.find<models::User>(u.ID);            // error kind db::kNotFound when absent
//   auto keys = db.list<models::ApiKey>(db::where("user_id = $1", u.ID).orderBy("created_at DESC"));
//   db.updateFields<models::User>(u.ID, {{"totp_enabled", true}});   // + updated_at
//   db.updateColumns<models::User>(u.ID, {{"password_version", db::Expr("password_version + 1")}});
//   db.updateNonZero(patch);               // the non-zero fields of `patch`, by its id, + updated_at
//   db.save(u);                            // every column, zero values included, + updated_at
//   db.update(u);                          // as save, but kNotFound instead of an insert
//   db.remove<models::User>(u.ID);  db.removeWhere<models::ApiKey>(db::where("user_id = $1", id));
//   db.transaction([&](db::Tx& tx) -> Status {
//     ...tx.insert(a)...; return tx.savepoint([&](db::Tx& sp) -> Status { ... });
//   });
//
// Conditions, orderings and expressions are SQL text written in code ($1, $2, ... for the
// values, which always travel as parameters); no outside text may reach them. An update or
// delete without a condition is refused. Named-field updates check every name against the
// table's columns and fail as a whole on an unknown one. Errors carry the server's message as
// "ERROR: <message> (SQLSTATE <code>)" without its detail line, so no stored value leaks into
// an error text; kinds: kNotFound (also a read comparing an id beyond bigint's range, which
// no row holds), kDuplicateKey, kConnectionLost (db/pool.hpp: the request answers 503).
//
// Outside production the layer writes its own plain-text lines on standard output: failed
// statements and statements slower than 200 ms (statement text only, never values).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <pqxx/result>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "db/pool.hpp"
#include "db/record.hpp"

namespace pqxx {
class dbtransaction;
}

namespace hd::db {

inline constexpr std::string_view kNotFound = "record not found";
inline constexpr std::string_view kDuplicateKey = "duplicate key";

using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, TimePoint>;
using Params = std::vector<Value>;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class>
inline constexpr bool alwaysFalse = false;
}  // namespace detail

template <class T>
Value toValue(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, Value>) return v;
  else if constexpr (std::is_same_v<U, std::nullptr_t>) return nullptr;
  else if constexpr (std::is_same_v<U, bool>) return v;
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) return static_cast<std::int64_t>(v);
  else if constexpr (std::is_integral_v<U>) return static_cast<std::uint64_t>(v);
  else if constexpr (std::is_floating_point_v<U>) return static_cast<double>(v);
  else if constexpr (std::is_same_v<U, TimePoint>) return v;
  else if constexpr (detail::IsOptional<U>::value) return v ? toValue(*v) : Value(nullptr);
  else if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string(std::string_view(v));
  else static_assert(detail::alwaysFalse<T>, "no database value for this type");
}

// "{1,2,3}" for "col = ANY($1::bigint[])", and the text-array form for "::text[]".
std::string idArray(const std::vector<std::uint64_t>& ids);
std::string textArray(const std::vector<std::string>& items);

// A condition with its values, an ordering and a window. All texts are written in code.
struct Query {
  std::string cond;
  Params params;
  std::string order;
  std::int64_t lim = -1;
  std::int64_t off = 0;

  Query&& orderBy(std::string o) && { order = std::move(o); return std::move(*this); }
  Query&& limit(std::int64_t n) && { lim = n; return std::move(*this); }
  Query&& offset(std::int64_t n) && { off = n; return std::move(*this); }
};

template <class... A>
Query where(std::string cond, const A&... args) {
  return Query{std::move(cond), Params{toValue(args)...}, {}, -1, 0};
}
inline Query all() { return Query{}; }

// SQL written in code, used as a column's new value ("password_version + 1").
struct Expr {
  explicit Expr(std::string s) : sql(std::move(s)) {}
  std::string sql;
};

struct Set {
  template <class T>
  Set(std::string c, const T& v) : column(std::move(c)), value(toValue(v)) {}
  Set(std::string c, Expr e) : column(std::move(c)), value(std::move(e)) {}
  std::string column;
  std::variant<Value, Expr> value;
};
using Sets = std::vector<Set>;

// One parameter as sent to the server: text or NULL.
struct SqlParam {
  bool null = true;
  std::string text;
};
SqlParam toParam(const Value& v);

class Session {
 public:
  virtual ~Session() = default;

  // Writes what the record holds (member initialisers carry the defaults), keeps
  // created_at/updated_at when set, else now; writes the new id back.
  template <Record R>
  Status insert(R& rec) {
    void* p = &rec;
    return insertImpl(R::table(), &p, 1);
  }
  // Several records in one statement; ids are written back in order.
  template <Record R>
  Status insertAll(std::vector<R>& recs) {
    std::vector<void*> ptrs;
    ptrs.reserve(recs.size());
    for (auto& r : recs) ptrs.push_back(&r);
    return insertImpl(R::table(), ptrs.data(), ptrs.size());
  }
  // Inserts the record or, when its value of the unique column `conflict` is taken, sets
  // `columns` (and updated_at) of that row to the record's values: one statement. The
  // row's id is written back.
  template <Record R>
  Status upsert(R& rec, std::string_view conflict, const std::vector<std::string_view>& columns) {
    return upsertImpl(R::table(), &rec, conflict, columns);
  }
  // Every column, zero values included, and updated_at; inserts a record without a row.
  template <Record R>
  Status save(R& rec) {
    return saveImpl(R::table(), &rec);
  }
  // As save, but never inserts: a record whose row is gone (a delete that ran after it was
  // loaded) or that has no id fails with kind kNotFound. Update routes write loaded records
  // back with this, so a concurrent delete is not undone.
  template <Record R>
  Status update(R& rec) {
    return updateWholeImpl(R::table(), &rec);
  }
  // Named columns and updated_at, by id / by condition. Returns the rows changed.
  template <Record R, class K>
  Result<std::int64_t> updateFields(const K& id, const Sets& sets) {
    return updateImpl(R::table(), byKey(R::table(), toValue(id)), sets, true);
  }
  template <Record R>
  Result<std::int64_t> updateFieldsWhere(const Query& q, const Sets& sets) {
    return updateImpl(R::table(), q, sets, true);
  }
  // The record's fields that do not hold their zero value, and updated_at, by its id.
  template <Record R>
  Result<std::int64_t> updateNonZero(R& rec) {
    return updateNonZeroImpl(R::table(), &rec);
  }
  // Named columns only; updated_at stays.
  template <Record R, class K>
  Result<std::int64_t> updateColumns(const K& id, const Sets& sets) {
    return updateImpl(R::table(), byKey(R::table(), toValue(id)), sets, false);
  }
  template <Record R>
  Result<std::int64_t> updateColumnsWhere(const Query& q, const Sets& sets) {
    return updateImpl(R::table(), q, sets, false);
  }
  template <Record R, class K>
  Result<std::int64_t> remove(const K& id) {
    return removeImpl(R::table(), byKey(R::table(), toValue(id)));
  }
  template <Record R>
  Result<std::int64_t> removeWhere(const Query& q) {
    return removeImpl(R::table(), q);
  }

  template <Record R, class K>
  Result<R> find(const K& id) {
    return first<R>(byKey(R::table(), toValue(id)));
  }
  // The first match in the query's order (the lowest id when it names none).
  template <Record R>
  Result<R> first(const Query& q = {}) {
    R rec{};
    Query one = q;
    one.lim = 1;
    bool found = false;
    auto s = selectImpl(R::table(), one, [&]() -> void* {
      found = true;
      return &rec;
    });
    if (!s) return std::unexpected(s.error());
    if (!found) return fail(std::string(kNotFound), std::string(kNotFound));
    return rec;
  }
  // Every match, in the query's order (by id when it names none).
  template <Record R>
  Result<std::vector<R>> list(const Query& q = {}) {
    std::vector<R> out;
    auto s = selectImpl(
        R::table(), q, [&]() -> void* { return &out.emplace_back(); }, [&](std::size_t n) { out.reserve(n); });
    if (!s) return std::unexpected(s.error());
    return out;
  }
  template <Record R>
  Result<std::int64_t> count(const Query& q = {}) {
    return countImpl(R::table(), q);
  }
  // Rows of a hand-written query, matched to fields by column name (see selectColumns).
  template <Record R>
  Result<std::vector<R>> queryRecords(const std::string& sql, const Params& params = {}) {
    std::vector<R> out;
    auto s = queryRecordsImpl(R::table(), sql, params, [&]() -> void* { return &out.emplace_back(); });
    if (!s) return std::unexpected(s.error());
    return out;
  }

  // A hand-written statement; returns the rows it changed.
  Result<std::int64_t> exec(const std::string& sql, const Params& params = {});
  Result<pqxx::result> query(const std::string& sql, const Params& params = {});

  // Sends one statement. Implemented by DB (a pooled connection) and Tx.
  virtual Result<pqxx::result> run(const std::string& sql, const std::vector<SqlParam>& params) = 0;

 protected:
  // A statement whose text comes from a small fixed set (a record read by key or by a
  // condition written in code) and runs often: DB prepares it once per connection.
  virtual Result<pqxx::result> runFrequent(const std::string& sql, const std::vector<SqlParam>& params) {
    return run(sql, params);
  }

 private:
  static Query byKey(const TableDef& t, Value id);
  Status insertImpl(const TableDef& t, void* const* recs, std::size_t n);
  Status saveImpl(const TableDef& t, void* rec);
  Status updateWholeImpl(const TableDef& t, void* rec);
  Result<std::int64_t> updateAllColumns(const TableDef& t, void* rec);
  Status upsertImpl(const TableDef& t, void* rec, std::string_view conflict,
                    const std::vector<std::string_view>& columns);
  Result<std::int64_t> updateImpl(const TableDef& t, const Query& q, const Sets& sets, bool touch);
  Result<std::int64_t> updateNonZeroImpl(const TableDef& t, void* rec);
  Result<std::int64_t> removeImpl(const TableDef& t, const Query& q);
  // `sized`, when given, learns the row count before the first `next`.
  Status selectImpl(const TableDef& t, const Query& q, const std::function<void*()>& next,
                    const std::function<void(std::size_t)>& sized = {});
  Result<std::int64_t> countImpl(const TableDef& t, const Query& q);
  Status queryRecordsImpl(const TableDef& t, const std::string& sql, const Params& params,
                          const std::function<void*()>& next);
};

// Reads the rows of a result (from query()) into records, matching columns to fields by
// name as queryRecords does; columns the record lacks (a join's extras) stay for the caller
// to read from the same result.
void readResultRecords(const TableDef& t, const pqxx::result& res, const std::function<void*()>& next);
template <Record R>
std::vector<R> recordsOf(const pqxx::result& res) {
  std::vector<R> out;
  out.reserve(static_cast<std::size_t>(res.size()));
  readResultRecords(R::table(), res, [&]() -> void* { return &out.emplace_back(); });
  return out;
}

// `"alias"."col1", "alias"."col2", ...` of a record's stored columns, for joins read with
// queryRecords.
template <Record R>
std::string selectColumns(std::string_view alias) {
  const auto& t = R::table();
  std::string out;
  for (int i : t.storedColumns) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\".{}", alias, t.columns[static_cast<std::size_t>(i)].quoted);
  }
  return out;
}

// Loads the children of several parents with one query and hands each parent its rows
// (ordered by the child's id): preload(db, templates, &DNSTemplate::Records, &DNSTemplateRecord::TemplateID).
template <Record P, Record C>
Status preload(Session& s, std::vector<P>& parents, std::vector<C> P::*rel, std::uint64_t C::*fk) {
  if (parents.empty()) return ok();
  std::vector<std::uint64_t> ids;
  ids.reserve(parents.size());
  for (auto& p : parents) ids.push_back(p.ID);
  auto col = C::table().columnOf(fk);
  auto rows = s.list<C>(where(fmt::format("\"{}\" = ANY($1::bigint[])", col), idArray(ids)));
  if (!rows) return std::unexpected(rows.error());
  for (auto& p : parents) (p.*rel).clear();
  for (auto& c : *rows)
    for (auto& p : parents)
      if (p.ID == c.*fk) (p.*rel).push_back(c);
  return ok();
}
template <Record P, Record C>
Status preload(Session& s, P& parent, std::vector<C> P::*rel, std::uint64_t C::*fk) {
  auto col = C::table().columnOf(fk);
  auto rows = s.list<C>(where(fmt::format("\"{}\" = $1", col), parent.ID));
  if (!rows) return std::unexpected(rows.error());
  parent.*rel = std::move(*rows);
  return ok();
}

struct Options {
  bool quiet = false;  // production: the layer writes nothing of its own
  std::chrono::milliseconds slowThreshold{200};
  // Called with every statement before it is sent (tests and benchmarks). An exception it
  // throws fails the statement as a server error would (tests inject failures so).
  std::function<void(std::string_view sql)> onStatement;
};

class Tx;

// The options a DB made without explicit ones takes; the start-up sets them once (quiet in
// production) before any handle is made.
void setDefaultOptions(Options opts);

class DB final : public Session {
 public:
  DB() = default;
  explicit DB(PoolPtr pool);
  DB(PoolPtr pool, Options opts);

  // Runs `fn` in one transaction: committed when it returns success, rolled back when it
  // returns an error or throws.
  Status transaction(const std::function<Status(Tx&)>& fn);
  // `statements` in order, in one transaction.
  Status execAll(const std::vector<std::string>& statements);
  const PoolPtr& pool() const;
  const Options& options() const;

  Result<pqxx::result> run(const std::string& sql, const std::vector<SqlParam>& params) override;

  struct State;

 protected:
  Result<pqxx::result> runFrequent(const std::string& sql, const std::vector<SqlParam>& params) override;

 private:
  Result<pqxx::result> send(const std::string& sql, const std::vector<SqlParam>& params, bool prepare);
  // Statements prepared per connection at most; beyond it they run unprepared.
  static constexpr std::size_t kPreparedPerConnection = 128;

  std::shared_ptr<const State> st_;
};

class Tx final : public Session {
 public:
  // Runs `fn` under a savepoint: released on success, rolled back to on error, after which
  // the enclosing transaction goes on.
  Status savepoint(const std::function<Status(Tx&)>& fn);

  Result<pqxx::result> run(const std::string& sql, const std::vector<SqlParam>& params) override;

 private:
  friend class DB;
  Tx(const DB::State* st, pqxx::dbtransaction& work) : st_(st), work_(&work) {}
  const DB::State* st_;
  pqxx::dbtransaction* work_;
};

}  // namespace hd::db

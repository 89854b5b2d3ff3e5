// Record declarations: one table declaration per record drives its DDL, row reading, every
// write of the data layer and its JSON form. Nothing per record is written by hand.
//
// Declaring a record (header):
//
//   struct Widget {
//     std::uint64_t ID = 0;                   // bigserial primary key, written back on insert
//     std::string Name;
//     std::string Kind = "plain";             // member initialisers carry the column defaults
//     std::optional<std::uint64_t> OwnerID;   // nullable: NULL when absent
//     bool Active = true;
//     std::string Secret;
//     hd::TimePoint CreatedAt{};              // created_at / updated_at are kept by the layer
//     hd::TimePoint UpdatedAt{};
//     static const db::Table<Widget>& table();
//   };
//
// and its table (source file), fields in the order of the JSON form:
//
//   const db::Table<Widget>& Widget::table() {
//     static const db::Table<Widget> t("Widget", "widgets", {
//         db::field(&Widget::ID, "id", "id").primaryKey(),
//         db::field(&Widget::Name, "name", "name").notNull().unique(),      // idx_widgets_name
//         db::field(&Widget::Kind, "kind", "kind").notNull().withDefault(), // DEFAULT 'plain'
//         db::field(&Widget::OwnerID, "owner_id", "owner_id").index().omitNull(),
//         db::field(&Widget::Active, "active", "active").notNull().withDefault(),
//         db::field(&Widget::Secret, "secret", db::hidden).size(64),        // varchar(64), never sent
//         db::field(&Widget::CreatedAt, "created_at", "created_at"),
//         db::field(&Widget::UpdatedAt, "updated_at", "updated_at"),
//     });
//     return t;
//   }
//
// Member types: std::string, std::int64_t, std::uint64_t, double, bool, hd::TimePoint and
// std::optional of each. SQL types follow (text, bigint, bigint, numeric, boolean,
// timestamptz); size(N) makes a text varchar(N), sqlType("jsonb") names another type.
// withDefault() declares the DDL DEFAULT as the value a default-constructed record holds, so
// the declaration and the initialiser cannot disagree. index()/unique() make the index
// idx_<table>_<column>; index("name")/unique("name") name it, and columns sharing a name form
// one index in field order. jsonField() is sent but not stored; relation() sends loaded
// related rows under a key and is left out when empty.
//
// Reading: a NULL in a column that is not nullable reads as the zero value.
// JSON form: toJSON(record) keeps field order, leaves out hidden fields, writes times as
// RFC 3339 UTC (see core/rfc3339.hpp); bindJSON(record, object) fills a record from a
// request body, matching keys without regard to case, never filling hidden fields, the
// primary key or the time stamps the layer keeps.
// Reads and writes: db/db.hpp.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace pqxx {
class result;
class row;
}  // namespace pqxx

namespace hd::db {

// A pointer to one field of a record, by type.
using FieldRef =
    std::variant<std::monostate, std::string*, std::int64_t*, std::uint64_t*, double*, bool*, TimePoint*,
                 std::optional<std::string>*, std::optional<std::int64_t>*, std::optional<std::uint64_t>*,
                 std::optional<double>*, std::optional<bool>*, std::optional<TimePoint>*>;

template <class R>
using MemberPtr =
    std::variant<std::monostate, std::string R::*, std::int64_t R::*, std::uint64_t R::*, double R::*, bool R::*,
                 TimePoint R::*, std::optional<std::string> R::*, std::optional<std::int64_t> R::*,
                 std::optional<std::uint64_t> R::*, std::optional<double> R::*, std::optional<bool> R::*,
                 std::optional<TimePoint> R::*>;

struct IndexDef {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

struct ColumnDef {
  std::string column;  // empty: not stored (JSON only)
  std::string json;    // empty: hidden
  std::string sqlType; // declared type; empty: derived from the member type
  int size = 0;        // varchar(size) when > 0
  bool notNull = false;
  bool primaryKey = false;
  bool withDefault = false;
  bool omitNull = false;
  bool omitEmpty = false;
  bool autoCreateTime = false;  // set to now on insert when zero
  bool autoUpdateTime = false;  // set to now on insert when zero and on every layer update
  std::vector<std::pair<std::string, bool>> indexes;  // name (empty: derived), unique
  // Relation fields: writes the loaded rows under `json` (left out when none).
  std::function<void(const void* rec, boost::json::object& out)> relationJSON;
  // The same rows as JSON text, for appendJSON: `first` is false once a key was written.
  std::function<void(const void* rec, std::string& out, bool& first)> relationText;

  // Filled by the table.
  std::string ddlType;     // "bigint", "character varying(100)", ...
  std::string defaultSQL;  // SQL literal of the DEFAULT, when withDefault
  std::string defaultText; // the same value as plain text, for comparison with the catalogue
  std::string quoted;      // "column" quoted as an identifier
  std::size_t kind = 0;    // FieldRef alternative

  bool stored() const { return !column.empty(); }
  bool nullable() const { return kind >= 7; }
};

// The non-template part of a table declaration, which the generic code works on.
class TableDef {
 public:
  virtual ~TableDef() = default;
  std::string type;  // record type name, e.g. "Domain"
  std::string name;  // table name
  std::string quotedName;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
  std::vector<int> storedColumns;  // positions in `columns`, in order
  int pk = -1;
  std::string selectList;  // "col1", "col2", ... of the stored columns

  virtual FieldRef ref(void* rec, std::size_t i) const = 0;
  FieldRef ref(const void* rec, std::size_t i) const { return ref(const_cast<void*>(rec), i); }
  // Position of a stored column, or -1.
  int findColumn(std::string_view column) const;

 protected:
  void finish(const void* defaults);
};

template <class R>
struct Col {
  MemberPtr<R> member;
  ColumnDef def;

  Col&& primaryKey() && { def.primaryKey = true; def.notNull = true; return std::move(*this); }
  Col&& notNull() && { def.notNull = true; return std::move(*this); }
  Col&& withDefault() && { def.withDefault = true; return std::move(*this); }
  Col&& size(int n) && { def.size = n; return std::move(*this); }
  Col&& sqlType(std::string t) && { def.sqlType = std::move(t); return std::move(*this); }
  Col&& index(std::string name = {}) && { def.indexes.emplace_back(std::move(name), false); return std::move(*this); }
  Col&& unique(std::string name = {}) && { def.indexes.emplace_back(std::move(name), true); return std::move(*this); }
  Col&& omitNull() && { def.omitNull = true; return std::move(*this); }
  Col&& omitEmpty() && { def.omitEmpty = true; return std::move(*this); }
  Col&& autoCreateTime() && { def.autoCreateTime = true; return std::move(*this); }

  // A column of a base record's member serves every record derived from it
  // (models/record_base.hpp): the member pointer converts, the declaration stays as made.
  template <class D>
    requires(std::is_base_of_v<R, D> && !std::is_same_v<R, D>)
  operator Col<D>() && {
    return {std::visit([](auto m) -> MemberPtr<D> { return m; }, member), std::move(def)};
  }
};

struct HiddenTag {};
inline constexpr HiddenTag hidden{};

template <class R, class T>
Col<R> field(T R::*m, std::string column, std::string json) {
  Col<R> c{MemberPtr<R>(m), {}};
  c.def.column = std::move(column);
  c.def.json = std::move(json);
  return c;
}
template <class R, class T>
Col<R> field(T R::*m, std::string column, HiddenTag) {
  return field(m, std::move(column), std::string());
}
// Sent in the JSON form, never stored.
template <class R, class T>
Col<R> jsonField(T R::*m, std::string json) {
  return field(m, std::string(), std::move(json));
}

template <class R>
class Table;

template <class R>
concept Record = requires {
  { R::table() } -> std::same_as<const Table<R>&>;
};

namespace detail {
boost::json::object toJSON(const TableDef& t, const void* rec);
void appendJSON(std::string& out, const TableDef& t, const void* rec);
void appendKey(std::string& out, bool& first, std::string_view key);
Status bindJSON(const TableDef& t, void* rec, const boost::json::object& body);
}  // namespace detail

template <Record R>
boost::json::object toJSON(const R& rec) {
  return detail::toJSON(R::table(), &rec);
}
template <Record R>
boost::json::array toJSON(const std::vector<R>& recs) {
  boost::json::array a;
  a.reserve(recs.size());
  for (const auto& r : recs) a.emplace_back(detail::toJSON(R::table(), &r));
  return a;
}
// The text hd::json::toJSON gives for toJSON(rec), written without building the tree:
// for long lists, where building, printing and freeing the tree cost more than the rest.
template <Record R>
void appendJSON(std::string& out, const R& rec) {
  detail::appendJSON(out, R::table(), &rec);
}
template <Record R>
void appendJSON(std::string& out, const std::vector<R>& recs) {
  out += '[';
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (i) out += ',';
    detail::appendJSON(out, R::table(), &recs[i]);
  }
  out += ']';
}
// Fills `rec` from a request body (see the header comment); a value of the wrong type fails.
template <Record R>
Status bindJSON(R& rec, const boost::json::value& body) {
  if (!body.is_object()) return fail("json: request body is not an object");
  return detail::bindJSON(R::table(), &rec, body.as_object());
}

// Loaded related rows, sent under `json` and left out when empty.
template <class R, class C>
Col<R> relation(std::vector<C> R::*m, std::string json) {
  Col<R> c{MemberPtr<R>(), {}};
  c.def.json = json;
  c.def.relationJSON = [m, key = std::move(json)](const void* rec, boost::json::object& out) {
    const auto& rows = static_cast<const R*>(rec)->*m;
    if (!rows.empty()) out[key] = toJSON(rows);
  };
  c.def.relationText = [m, key = c.def.json](const void* rec, std::string& out, bool& first) {
    const auto& rows = static_cast<const R*>(rec)->*m;
    if (rows.empty()) return;
    detail::appendKey(out, first, key);
    appendJSON(out, rows);
  };
  return c;
}

template <class R>
class Table final : public TableDef {
 public:
  Table(std::string typeName, std::string tableName, std::vector<Col<R>> cols) {
    type = std::move(typeName);
    name = std::move(tableName);
    for (auto& c : cols) {
      c.def.kind = c.member.index();
      members_.push_back(c.member);
      columns.push_back(std::move(c.def));
    }
    const R defaults{};
    finish(&defaults);
  }

  FieldRef ref(void* rec, std::size_t i) const override {
    return std::visit(
        [rec](auto m) -> FieldRef {
          if constexpr (std::is_same_v<decltype(m), std::monostate>) return std::monostate{};
          else return &(static_cast<R*>(rec)->*m);
        },
        members_[i]);
  }
  using TableDef::ref;

  // The stored column of a member, or an empty view.
  template <class T>
  std::string_view columnOf(T R::*m) const {
    for (std::size_t i = 0; i < members_.size(); ++i)
      if (auto p = std::get_if<T R::*>(&members_[i]); p && *p == m) return columns[i].column;
    return {};
  }

 private:
  std::vector<MemberPtr<R>> members_;
};

}  // namespace hd::db

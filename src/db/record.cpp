/*
 * Moves record fields between PostgreSQL text, SQL parameters and JSON, driven by a table's column
 * list instead of code per record type. The record comes as a bare pointer, and `ref` turns it and
 * a column index into a variant of typed pointers, on which each conversion then branches:
 * nothing, a plain value or an optional. TableDef::finish() has to run before the stored column
 * list, the column types and the default texts are used, since it fills them in. JSON is written
 * by two routes, a value tree and direct text, which follow the same skip rules and have to change
 * together.
 */
#include "db/record.hpp"

#include "core/json_text.hpp"

#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "db/record_engine.hpp"

namespace hd::db {

namespace detail {

namespace {

// Joins several lambdas into one callable, so std::visit picks the branch by overload resolution.
// Where a plain pointer branch and one constrained to optionals both fit, the constrained one
// wins.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Reads the leading digits and ignores what follows, so "12.7" gives 12. Text without a number, or
// one out of T's range ("-5" for an unsigned T), gives 0.
template <class T>
T parseInt(const char* p, std::size_t n) {
  T v{};
  auto r = std::from_chars(p, p + n, v);
  return r.ec == std::errc() ? v : T{};
}

double parseDouble(const char* p, std::size_t n) {
  double v = 0;
  auto r = std::from_chars(p, p + n, v);
  return r.ec == std::errc() ? v : 0.0;
}

// Text that does not parse gives the type's zero value and no error, so a caller cannot tell a bad
// time from TimePoint{}. For a bool only the first letter counts, as PostgreSQL sends "t" or "f".
template <class T>
void readBase(T& out, const char* p, std::size_t n) {
  if constexpr (std::is_same_v<T, std::string>) out.assign(p, n);
  else if constexpr (std::is_same_v<T, bool>) out = n > 0 && (p[0] == 't' || p[0] == 'T');
  else if constexpr (std::is_same_v<T, double>) out = parseDouble(p, n);
  else if constexpr (std::is_same_v<T, TimePoint>) out = parseRFC3339(std::string_view(p, n)).value_or(TimePoint{});
  else out = parseInt<T>(p, n);
}

template <class T>
std::string baseText(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v;
  else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
  else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", v);
  else if constexpr (std::is_same_v<T, TimePoint>) {
    std::string s;
    appendRFC3339UTC(s, v, 6);
    return s;
  } else return fmt::format("{}", v);
}

template <class T>
bool baseZero(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, TimePoint>) return v == TimePoint{};
  else return v == T{};
}

template <class T>
boost::json::value baseJSON(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return boost::json::value(boost::json::string_view(v));
  else if constexpr (std::is_same_v<T, TimePoint>) return boost::json::value(formatRFC3339UTC(v));
  else return boost::json::value(v);
}


// The type names bindJSON puts in its error. The last branch takes whatever type is left, so a
// type added to FieldRef needs a branch of its own here and in fromJSON.
template <class T>
const char* typeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, TimePoint>) return "time";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else return "uint64";
}

// Converts strictly by JSON kind: the string "5" is no number, and 5.0 is refused for an integer
// field because it is held as a double. `out` is written only on success.
template <class T>
bool fromJSON(const boost::json::value& v, T& out) {
  namespace bj = boost::json;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return false;
    out = v.get_bool();
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return false;
    // An integer is accepted here too; beyond 2^53 it may be rounded to the nearest double.
    out = v.to_number<double>();
    return true;
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (!v.is_string()) return false;
    auto t = parseRFC3339(std::string_view(v.get_string().data(), v.get_string().size()));
    if (!t) return false;
    out = *t;
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // Boost.JSON parses an integer as int64 when it fits and as uint64 only above INT64_MAX, so
    // the second branch serves values built in code as uint64.
    if (v.is_int64()) out = v.get_int64();
    else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      out = static_cast<std::int64_t>(v.get_uint64());
    else return false;
    return true;
  } else {
    if (v.is_uint64()) out = v.get_uint64();
    else if (v.is_int64() && v.get_int64() >= 0) out = static_cast<std::uint64_t>(v.get_int64());
    else return false;
    return true;
  }
}

// Folds ASCII letters only; other bytes, UTF-8 included, have to match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Doubles single quotes and passes backslashes as they are, which relies on
// standard_conforming_strings being on, PostgreSQL's default.
std::string quoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// `null` is a flag of its own because an empty text also has n == 0. An optional keeps the
// difference; a plain field turns NULL into its zero value, so the two read alike afterwards.
void readField(FieldRef f, const char* p, std::size_t n, bool null) {
  std::visit(Overload{
                 [](std::monostate) {},
                 [&]<class T>(std::optional<T>* o) {
                   if (null) {
                     o->reset();
                   } else {
                     T v{};
                     readBase(v, p, n);
                     *o = std::move(v);
                   }
                 },
                 [&]<class T>(T* v) {
                   if (null) *v = T{};
                   else readBase(*v, p, n);
                 },
             },
             f);
}

// Values travel as text for the server to parse as the column's type. finish() also calls this to
// get a default's text, so `ddlType` has to be set before.
SqlParam fieldParam(const ColumnDef& c, FieldRef f) {
  return std::visit(Overload{
                        [](std::monostate) { return SqlParam{}; },
                        [](const auto* o) -> SqlParam
                          requires detail::IsOptional<std::remove_cvref_t<decltype(*o)>>::value
                        {
                          if (!o->has_value()) return SqlParam{};
                          return SqlParam{false, baseText(**o)};
                        },
                        [&](const auto* v) -> SqlParam {
                          using T = std::remove_cvref_t<decltype(*v)>;
                          if constexpr (std::is_same_v<T, std::string>) {
                            // jsonb has no empty text: an empty value stands for the default
                            if (v->empty() && c.ddlType == "jsonb")
                              return c.withDefault ? SqlParam{false, c.defaultText} : SqlParam{};
                          }
                          return SqlParam{false, baseText(*v)};
                        },
                    },
                    f);
}

// Only an empty optional counts as zero: an optional holding 0 is a value someone set, while a
// plain 0 cannot be told from an unset field.
bool isZero(FieldRef f) {
  return std::visit(Overload{
                        [](std::monostate) { return true; },
                        [](const auto* o) -> bool
                          requires detail::IsOptional<std::remove_cvref_t<decltype(*o)>>::value
                        { return !o->has_value(); },
                        [](const auto* v) -> bool { return baseZero(*v); },
                    },
                    f);
}

// Without `force` only an unset time is filled, so a time the caller chose stays. Fields of other
// types are left alone.
void stampTime(FieldRef f, TimePoint t, bool force) {
  if (auto p = std::get_if<TimePoint*>(&f)) {
    if (force || **p == TimePoint{}) **p = t;
  } else if (auto o = std::get_if<std::optional<TimePoint>*>(&f)) {
    if (force || !(*o)->has_value()) **o = t;
  }
}

// PostgreSQL keeps timestamps to the microsecond. Cutting the finer digits here lets a stamped
// record equal the one read back.
TimePoint nowMicros() {
  auto t = hd::now();
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

// The SQL literal for a column's zero value. Kinds 7 to 12, which finish() gives the same column
// types as 1 to 6, fall to NULL. A jsonb column gets an empty object because an empty text is not
// valid JSON.
std::string zeroLiteral(const ColumnDef& c) {
  switch (c.kind) {
    case 1: return c.ddlType == "jsonb" ? "'{}'" : "''";
    case 2:
    case 3:
    case 4: return "0";
    case 5: return "false";
    case 6: return "'0001-01-01 00:00:00+00'";
    default: return "NULL";
  }
}

boost::json::object toJSON(const TableDef& t, const void* rec) {
  boost::json::object out;
  out.reserve(t.columns.size());
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& c = t.columns[i];
    if (c.json.empty()) continue;
    if (c.relationJSON) {
      // A relation writes its own keys into the object, so the field visit below is skipped.
      c.relationJSON(rec, out);
      continue;
    }
    std::visit(Overload{
                   [](std::monostate) {},
                   [&](const auto* o)
                     requires detail::IsOptional<std::remove_cvref_t<decltype(*o)>>::value
                   {
                     if (o->has_value()) out[c.json] = baseJSON(**o);
                     else if (!c.omitNull) out[c.json] = nullptr;
                   },
                   [&](const auto* v) {
                     // `omitEmpty` is looked at for plain fields and `omitNull` for optionals, so
                     // an optional holding 0 or "" is still written.
                     if (c.omitEmpty && baseZero(*v)) return;
                     out[c.json] = baseJSON(*v);
                   },
               },
               t.ref(rec, i));
  }
  return out;
}

// The caller keeps `first` for the whole object: it starts true, and the first key written clears
// it, so no comma leads or is missing.
void appendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  hd::json::appendQuoted(out, key);
  out += ':';
}

namespace {

// What hd::json::appendJSON writes for baseJSON(v).
template <class T>
void appendBase(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    hd::json::appendQuoted(out, v);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    out += '"';  // the time's text needs no escape
    appendRFC3339UTC(out, v);
    out += '"';
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    // JSON has no NaN or infinity, and fmt would write "nan" or "inf", which no parser has to
    // accept.
    if (!std::isfinite(v)) out += "null";
    else fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace

// Appends the object straight to `out`, without building the tree toJSON returns.
void appendJSON(std::string& out, const TableDef& t, const void* rec) {
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& c = t.columns[i];
    if (c.json.empty()) continue;
    if (c.relationText) {
      // `first` is handed on so that the next column's comma is right whether or not the relation
      // wrote a key.
      c.relationText(rec, out, first);
      continue;
    }
    std::visit(Overload{
                   [](std::monostate) {},
                   [&](const auto* o)
                     requires detail::IsOptional<std::remove_cvref_t<decltype(*o)>>::value
                   {
                     if (o->has_value()) {
                       appendKey(out, first, c.json);
                       appendBase(out, **o);
                     } else if (!c.omitNull) {
                       appendKey(out, first, c.json);
                       out += "null";
                     }
                   },
                   [&](const auto* v) {
                     if (c.omitEmpty && baseZero(*v)) return;
                     appendKey(out, first, c.json);
                     appendBase(out, *v);
                   },
               },
               t.ref(rec, i));
  }
  out += '}';
}

// Binds keys in the body's order and skips unknown ones; of two keys that reach the same column,
// the later wins. The first value of a wrong kind ends the call, and the fields bound before it
// keep their new values, so a record is only partly filled after an error.
Status bindJSON(const TableDef& t, void* rec, const boost::json::object& body) {
  for (const auto& kv : body) {
    std::string_view key(kv.key().data(), kv.key().size());
    int hit = -1;
    // Exact names are tried over all columns before case is ignored. With columns "url" and "URL",
    // the key "URL" reaches the second, which a single folded pass would miss.
    for (std::size_t i = 0; i < t.columns.size() && hit < 0; ++i)
      if (t.columns[i].json == key) hit = static_cast<int>(i);
    for (std::size_t i = 0; i < t.columns.size() && hit < 0; ++i)
      if (!t.columns[i].json.empty() && equalFold(t.columns[i].json, key)) hit = static_cast<int>(i);
    if (hit < 0) continue;
    const ColumnDef& c = t.columns[static_cast<std::size_t>(hit)];
    // The id and the time stamps belong to the layer; relations are never bound.
    if (c.relationJSON || c.primaryKey || c.autoCreateTime || c.autoUpdateTime) continue;
    const boost::json::value& v = kv.value();
    bool good = true;
    const char* want = "";
    std::visit(Overload{
                   [](std::monostate) {},
                   [&]<class T>(std::optional<T>* o) {
                     want = typeName<T>();
                     // Null clears an optional, which is how a client unsets it.
                     if (v.is_null()) {
                       o->reset();
                       return;
                     }
                     // Converted into a temporary first, so a value of the wrong kind leaves the
                     // field as it was.
                     T x{};
                     good = fromJSON(v, x);
                     if (good) *o = std::move(x);
                   },
                   [&]<class T>(T* x) {
                     want = typeName<T>();
                     if (v.is_null()) return;  // null leaves a plain field as it is
                     T tmp{};
                     good = fromJSON(v, tmp);
                     if (good) *x = std::move(tmp);
                   },
               },
               t.ref(rec, static_cast<std::size_t>(hit)));
    if (!good)
      return failf("json: cannot unmarshal {} into field \"{}\" of type {}", json::kindName(v), c.json, want);
  }
  return ok();
}

}  // namespace detail

// Looks among stored columns only, and returns an index into `columns`, not into `storedColumns`;
// -1 when there is none.
int TableDef::findColumn(std::string_view column) const {
  for (int i : storedColumns)
    if (columns[static_cast<std::size_t>(i)].column == column) return i;
  return -1;
}

// Completes the definition from its declared columns; `defaults` points to a record of this
// table's type that holds the default values. Call it once: the stored columns, indexes and select
// list are appended to, so a second call would list them twice.
void TableDef::finish(const void* defaults) {
  using detail::quoteIdent;
  quotedName = quoteIdent(name);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ColumnDef& c = columns[i];
    if (!c.stored()) continue;
    c.quoted = quoteIdent(c.column);
    storedColumns.push_back(static_cast<int>(i));
    if (c.primaryKey) pk = static_cast<int>(i);
    bool isTime = c.kind == 6 || c.kind == 12;
    if (isTime && c.column == "created_at") c.autoCreateTime = true;
    if (isTime && c.column == "updated_at") c.autoUpdateTime = true;

    switch (c.kind) {
      case 1:
      case 7:
        // An explicit SQL type beats a size, and a size beats plain text: size 64 alone gives
        // character varying(64).
        c.ddlType = !c.sqlType.empty()      ? c.sqlType
                    : c.size > 0            ? fmt::format("character varying({})", c.size)
                                            : "text";
        break;
      case 2: case 3: case 8: case 9: c.ddlType = "bigint"; break;
      case 4: case 10: c.ddlType = "numeric"; break;
      case 5: case 11: c.ddlType = "boolean"; break;
      case 6: case 12: c.ddlType = "timestamp with time zone"; break;
      default: break;
    }

    if (c.withDefault) {
      FieldRef f = ref(defaults, i);
      // An empty optional means that no default was given. A plain zero in a column that is not
      // nullable is a real default, so an int64 of 0 becomes DEFAULT 0.
      if (!detail::isZero(f) || !c.nullable()) {
        SqlParam p = detail::fieldParam(c, f);
        if (!p.null) {
          // The raw text is kept for fieldParam to send as a parameter, the SQL form for use
          // inside a statement: it's becomes 'it''s' there, while a number such as 42 stands bare.
          c.defaultText = p.text;
          bool quoted = c.kind == 1 || c.kind == 7;
          c.defaultSQL = quoted ? detail::quoteLiteral(p.text) : p.text;
        }
      }
    }

    for (auto& [idxName, uniq] : c.indexes) {
      // An index without a name gets one from its table and column, such as idx_users_email.
      // Columns that give the same name share one index, in the order they are declared.
      std::string n = idxName.empty() ? fmt::format("idx_{}_{}", name, c.column) : idxName;
      auto it = std::find_if(indexes.begin(), indexes.end(), [&](const IndexDef& d) { return d.name == n; });
      // The column that names an index first decides whether it is unique; the flag on later
      // columns is not read.
      if (it == indexes.end()) indexes.push_back(IndexDef{n, uniq, {c.column}});
      else it->columns.push_back(c.column);
    }
  }
  // Keeps the order of `storedColumns`, so value k of a row selected with this list belongs to
  // column storedColumns[k].
  for (int i : storedColumns) {
    if (!selectList.empty()) selectList += ", ";
    selectList += columns[static_cast<std::size_t>(i)].quoted;
  }
}

}  // namespace hd::db

// JSON request binding with validation rules: one mechanism for every request record.
//
// Declaring a request record (next to the struct, in the same namespace):
//
//   struct customerRequest {
//     std::string FirstName;
//     std::string Email;
//     std::optional<std::uint64_t> ResellerID;   // null or absent -> nullopt
//     std::vector<std::string> Tags;
//   };
//   HD_BINDING(customerRequest,
//              (FirstName, "first_name", "required"),
//              (Email, "email", "required,email"),
//              (ResellerID, "reseller_id", ""),
//              (Tags, "tags", "required,dive,min=1"))
//
// Binding in a handler:
//
//   customerRequest req;
//   if (auto st = http::bindJSON(c, req); !st) return Failure(c, 400, st.error().msg, "Ungültige Anfrage");
//
// Decoding (as a browser-facing JSON API expects):
// - The body must be one JSON value of the record's shape; unknown keys are ignored,
//   absent keys and null leave the field as it is (its zero value); null resets an
//   optional, a list or a map.
// - A key matches its field exactly, else case-insensitively (ASCII); for a repeated key
//   the last one wins.
// - Types are strict: a number never binds to text or a flag, a fraction or a number out
//   of the field's range never binds to an integer (no wrapping, no rounding). Times are
//   RFC 3339 text ("2024-05-01T10:00:00Z"); a bare date is refused, a year before 1678
//   (such as year 1) reads as the zero TimePoint ("no time"), one after 2261 is refused.
// - Field types: bool, integers, double, std::string, hd::TimePoint, std::optional<T>,
//   std::vector<T>, std::map<std::string, T>, boost::json::value, boost::json::object and
//   nested records declared with HD_BINDING. bindJSON also binds into a map or a
//   boost::json::object directly (bodies of arbitrary keys).
//
// Rules (comma-separated, checked in order after decoding, first failure per field):
//   required   not the zero value (empty text, 0, false, nullopt); for a list, map, JSON
//              value or record: present and not null (an empty list passes)
//   omitempty  skip the remaining rules when the value is zero
//   email      a person's mail address (core/mail_address.hpp: an ASCII dot-atom local part,
//              a domain of two labels or more, international ones in Unicode or ASCII)
//   min=N max=N len=N gt=N gte=N lt=N lte=N
//              number: its value; text: its length in characters; list/map: its size
//   oneof=a b c  text equal to one of the words; number equal to one of them
//   dive       the rules after it apply to each element of a list (or value of a map)
// Nested records (and optional records that are set) are validated with their own rules;
// records inside a list only after "dive". An unknown rule is a programming error and
// throws std::logic_error when the record is first used.
//
// Error texts name the record, field and rule:
//   "Key: 'customerRequest.Email' Error:Field validation for 'Email' failed on the 'email' tag"
// (several failed fields: one line each), and for decoding:
//   "json: cannot unmarshal string into field customerRequest.reseller_id of type uint64"
//   "json: cannot unmarshal number 300 into field x.port of type uint8"
//   "invalid JSON in request body: ..." and "request body is empty".
#pragma once
#include "core/json_text.hpp"
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "http/context.hpp"

namespace hd::http {

namespace binding {

struct Rule {
  enum class Kind { Required, OmitEmpty, Email, Min, Max, Len, Gt, Gte, Lt, Lte, OneOf, Dive };
  Kind kind;
  std::string name;  // as written: "min", "oneof", ...
  std::string param;
  long double number = 0;
  std::vector<std::string> options;
};
// Throws std::logic_error for an unknown rule or a malformed parameter.
std::vector<Rule> parseRules(std::string_view source);

struct State {
  std::string decodeError;                                       // first decoding failure
  std::vector<std::string> failures;                             // validation failures
  std::unordered_map<const void*, std::vector<bool>> presence;   // per record object: key present, not null
};

// ---- helpers implemented in binding.cpp ----
inline const char* jsonKindName(const boost::json::value& v) { return hd::json::kindName(v); }
void typeMismatch(State& st, const boost::json::value& v, const std::string& where, std::string_view type);
void addFailure(State& st, const std::string& path, std::string_view field, std::string_view rule);
bool checkText(const Rule& r, std::string_view s);
bool checkNumber(const Rule& r, long double v);
bool checkSize(const Rule& r, std::size_t n);
std::optional<TimePoint> parseRFC3339(std::string_view s);
bool keyMatches(std::string_view fieldKey, std::string_view jsonKey);
[[noreturn]] void inapplicable(const Rule& r, std::string_view type);

template <class R>
struct FieldDesc;
template <class R>
struct RecordDesc {
  const char* name;
  std::vector<FieldDesc<R>> fields;
};

template <class T>
concept Record = requires(const T* p) { hdBindingOf(p); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (kIsInteger<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, TimePoint>) return "RFC 3339 time";
  else if constexpr (IsOptional<T>::value) return typeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "[]" + typeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value) return "map[string]" + typeName<typename T::mapped_type>();
  else if constexpr (std::is_same_v<T, boost::json::object>) return "object";
  else if constexpr (std::is_same_v<T, boost::json::value>) return "value";
  else if constexpr (Record<T>) return hdBindingOf(static_cast<const T*>(nullptr)).name;
  else static_assert(sizeof(T) == 0, "type not supported by request binding");
}

// ---- decoding ----
template <class T>
bool decode(T& out, const boost::json::value& v, const std::string& where, State& st);

template <Record R>
bool decodeRecord(R& out, const boost::json::object& o, const std::string& where, State& st) {
  const auto& desc = hdBindingOf(static_cast<const R*>(nullptr));
  auto& present = st.presence[&out];
  present.assign(desc.fields.size(), false);
  for (const auto& kv : o) {
    std::string_view key(kv.key().data(), kv.key().size());
    std::size_t idx = desc.fields.size();
    for (std::size_t i = 0; i < desc.fields.size(); ++i)
      if (desc.fields[i].key == key) { idx = i; break; }
    if (idx == desc.fields.size())
      for (std::size_t i = 0; i < desc.fields.size(); ++i)
        if (keyMatches(desc.fields[i].key, key)) { idx = i; break; }
    if (idx == desc.fields.size()) continue;
    const auto& f = desc.fields[idx];
    if (!f.decode(out, kv.value(), where + "." + f.key, st)) return false;
    present[idx] = !kv.value().is_null();
  }
  return true;
}

template <class T>
bool decode(T& out, const boost::json::value& v, const std::string& where, State& st) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return decode(*out, v, where, st);
  } else {
    if (v.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, boost::json::object>) out.clear();
      if constexpr (std::is_same_v<T, boost::json::value>) out = nullptr;
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return typeMismatch(st, v, where, typeName<T>()), false;
      out = v.get_bool();
    } else if constexpr (kIsInteger<T>) {
      if (v.is_int64()) {
        auto x = v.get_int64();
        if constexpr (std::is_signed_v<T>) {
          if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
            return typeMismatch(st, v, where, typeName<T>()), false;
        } else {
          if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max())
            return typeMismatch(st, v, where, typeName<T>()), false;
        }
        out = static_cast<T>(x);
      } else if (v.is_uint64()) {
        auto x = v.get_uint64();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return typeMismatch(st, v, where, typeName<T>()), false;
        out = static_cast<T>(x);
      } else {
        return typeMismatch(st, v, where, typeName<T>()), false;
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return typeMismatch(st, v, where, typeName<T>()), false;
      out = static_cast<T>(v.to_number<double>());
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return typeMismatch(st, v, where, typeName<T>()), false;
      out.assign(v.get_string().data(), v.get_string().size());
    } else if constexpr (std::is_same_v<T, TimePoint>) {
      std::optional<TimePoint> t;
      if (v.is_string()) t = parseRFC3339(std::string_view(v.get_string().data(), v.get_string().size()));
      if (!t) return typeMismatch(st, v, where, typeName<T>()), false;
      out = *t;
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return typeMismatch(st, v, where, typeName<T>()), false;
      const auto& a = v.get_array();
      out.clear();
      out.resize(a.size());  // sized first: element addresses stay put for the presence table
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!decode(out[i], a[i], where + "[" + std::to_string(i) + "]", st)) return false;
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return typeMismatch(st, v, where, typeName<T>()), false;
      for (const auto& kv : v.get_object()) {
        std::string k(kv.key().data(), kv.key().size());
        if (!decode(out[k], kv.value(), where + "[" + k + "]", st)) return false;
      }
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
      if (!v.is_object()) return typeMismatch(st, v, where, typeName<T>()), false;
      out = v.get_object();
    } else if constexpr (std::is_same_v<T, boost::json::value>) {
      out = v;
    } else if constexpr (Record<T>) {
      if (!v.is_object()) return typeMismatch(st, v, where, typeName<T>()), false;
      return decodeRecord(out, v.get_object(), where, st);
    } else {
      static_assert(sizeof(T) == 0, "type not supported by request binding");
    }
    return true;
  }
}

// ---- validation ----
template <class T>
bool isZero(const T& v, bool present) {
  if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, TimePoint>) return v.time_since_epoch().count() == 0;
  else return !present;  // lists, maps, JSON values and records: absent or null
}

template <Record R>
void validateRecord(const R& r, const std::string& path, State& st);

template <class T>
void validateValue(const T& v, const std::vector<Rule>& rules, std::size_t from, bool present,
                   const std::string& path, std::string_view field, State& st) {
  for (std::size_t i = from; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    using K = Rule::Kind;
    if (r.kind == K::OmitEmpty) {
      if (isZero(v, present)) return;
      continue;
    }
    if (r.kind == K::Required) {
      if (isZero(v, present)) return addFailure(st, path, field, r.name);
      continue;
    }
    if constexpr (IsOptional<T>::value) {
      if (!v) return addFailure(st, path, field, r.name);
      return validateValue(*v, rules, i, true, path, field, st);
    } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
      if (r.kind == K::Dive) {
        if constexpr (IsVector<T>::value) {
          for (std::size_t k = 0; k < v.size(); ++k) {
            auto name = std::string(field) + "[" + std::to_string(k) + "]";
            validateValue(v[k], rules, i + 1, true, path + "[" + std::to_string(k) + "]", name, st);
          }
        } else {
          for (const auto& [k, e] : v)
            validateValue(e, rules, i + 1, true, path + "[" + k + "]", std::string(field) + "[" + k + "]", st);
        }
        return;
      }
      if (r.kind == K::OneOf || r.kind == K::Email) inapplicable(r, typeName<T>());
      if (!checkSize(r, v.size())) return addFailure(st, path, field, r.name);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (r.kind == K::Dive) inapplicable(r, "string");
      if (!checkText(r, v)) return addFailure(st, path, field, r.name);
    } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      if (r.kind == K::Dive || r.kind == K::Email) inapplicable(r, typeName<T>());
      if (!checkNumber(r, static_cast<long double>(v))) return addFailure(st, path, field, r.name);
    } else {
      inapplicable(r, typeName<T>());
    }
  }
  if constexpr (Record<T>) validateRecord(v, path, st);
  else if constexpr (IsOptional<T>::value) {
    if constexpr (Record<typename T::value_type>)
      if (v) validateRecord(*v, path, st);
  }
}

template <Record R>
void validateRecord(const R& r, const std::string& path, State& st) {
  const auto& desc = hdBindingOf(static_cast<const R*>(nullptr));
  auto it = st.presence.find(&r);
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    bool present = it != st.presence.end() && i < it->second.size() && it->second[i];
    desc.fields[i].validate(r, desc.fields[i], present, path + "." + desc.fields[i].member, st);
  }
}

template <auto M>
struct MemberOf;
template <class R, class T, T R::*P>
struct MemberOf<P> {
  using Record = R;
  using Type = T;
};

template <class R>
struct FieldDesc {
  const char* member;
  std::string key;
  std::vector<Rule> rules;
  bool (*decode)(R&, const boost::json::value&, const std::string&, State&);
  void (*validate)(const R&, const FieldDesc&, bool, const std::string&, State&);
};

template <auto M>
FieldDesc<typename MemberOf<M>::Record> field(const char* member, const char* key, const char* rules) {
  using R = typename MemberOf<M>::Record;
  using T = typename MemberOf<M>::Type;
  return FieldDesc<R>{
      member, key, parseRules(rules),
      [](R& r, const boost::json::value& v, const std::string& where, State& st) {
        return binding::decode<T>(r.*M, v, where, st);
      },
      [](const R& r, const FieldDesc<R>& f, bool present, const std::string& path, State& st) {
        validateValue<T>(r.*M, f.rules, 0, present, path, f.member, st);
      }};
}

Status parseBody(std::string_view body, boost::json::value& out);
Status finish(State& st);

}  // namespace binding

// Decodes `body` into `out` and checks the rules.
template <class T>
Status bindJSONText(std::string_view body, T& out) {
  boost::json::value v;
  if (auto s = binding::parseBody(body, v); !s) return s;
  binding::State st;
  std::string root;
  if constexpr (binding::Record<T>) {
    root = hdBindingOf(static_cast<const T*>(nullptr)).name;
    if (!v.is_object()) return fail("json: cannot unmarshal " + std::string(binding::jsonKindName(v)) + " into value of type " + root);
  }
  if (!binding::decode(out, v, root, st)) return fail(st.decodeError);
  if constexpr (binding::Record<T>) binding::validateRecord(out, root, st);
  return binding::finish(st);
}

// Binds the request body (whatever its Content-Type) into `out`.
template <class T>
Status bindJSON(const Context& c, T& out) {
  return bindJSONText(c.Body(), out);
}

}  // namespace hd::http

// HD_BINDING(Record, (Member, "json_key", "rules"), ...): declares how `Record` binds.
#define HD_BINDING_FIELD_(r, Rec, f)                                                                \
  ::hd::http::binding::field<&Rec::BOOST_PP_TUPLE_ELEM(3, 0, f)>(BOOST_PP_STRINGIZE(BOOST_PP_TUPLE_ELEM(3, 0, f)), \
                                                                  BOOST_PP_TUPLE_ELEM(3, 1, f), BOOST_PP_TUPLE_ELEM(3, 2, f)),
#define HD_BINDING(Rec, ...)                                                                     \
  [[maybe_unused]] inline const ::hd::http::binding::RecordDesc<Rec>& hdBindingOf(const Rec*) { \
    static const ::hd::http::binding::RecordDesc<Rec> desc{                                     \
        #Rec, {BOOST_PP_SEQ_FOR_EACH(HD_BINDING_FIELD_, Rec, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))}}; \
    return desc;                                                                                \
  }

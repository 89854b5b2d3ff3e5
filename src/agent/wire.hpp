// JSON form of the records exchanged with agents, declared once per record:
//
//   struct CreateSiteRequest {
//     std::string Username;
//     int PHPWorkers = 0;
//     static constexpr auto wireFields() {
//       using namespace hd::agent::wire;
//       return fields(field("username", &CreateSiteRequest::Username, kind::login),
//                     field("php_workers", &CreateSiteRequest::PHPWorkers, omitEmpty));
//     }
//   };
//
// Encoding: members in declaration order; `omitEmpty` leaves out "", 0, false, an empty
// list or map and an absent optional (a present optional is always sent); a list without
// the mark is sent as [] when empty, an absent optional without the mark as null. Byte
// arrays (`Bytes`) travel as padded standard Base64, `Time` as RFC 3339 in UTC with up to
// nine fractional digits (the zero Time as year 1). A non-finite floating-point value cannot be encoded.
// A field of kind PersonAddress is sent in the form its readers take: its domain in ASCII.
//
// Kinds: every string field of a record sent to an agent declares the kind of its value
// (agent/value_kinds.hpp); `refuseRequestValues` walks a request (nested records and lists
// too) before it is sent and names the first field whose value does not fit, or a string
// field that declares none. Integer fields may declare a kind (port, file mode); records
// only decoded from answers need none.
//
// Decoding: unknown members are ignored, a missing member or JSON null leaves the field as
// it was, a value of the wrong JSON type fails with a path such as "data.bytes".
// boost::json::value / object / array fields keep whatever JSON the agent sent.
#pragma once
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json.hpp>

#include "agent/value_kinds.hpp"
#include "core/error.hpp"

namespace hd::agent::wire {

using Bytes = std::vector<std::uint8_t>;
using Time = std::chrono::system_clock::time_point;

enum Flags : unsigned { none = 0, omitEmpty = 1 };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags;
  Kind kind;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned flags = none) {
  return {key, member, flags, {}};
}

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Kind kind, unsigned flags = none) {
  return {key, member, flags, kind};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return {f...};
}

template <class T>
concept Record = requires { T::wireFields(); };

// The answer envelope of an operation that returns a result: "data" decoded into T.
template <class T>
struct Envelope {
  T data{};
  static constexpr auto wireFields() { return fields(field("data", &Envelope::data)); }
};

// RFC 3339 in UTC, trailing fractional zeros dropped; the zero Time is year 1.
std::string formatTime(Time t);
Result<Time> parseTime(std::string_view text);

// Padded standard Base64, the form of byte arrays.
std::string encodeBase64(std::string_view raw);
Result<std::string> decodeBase64(std::string_view text);

// JSON text with invalid UTF-8 replaced by U+FFFD, as agents expect valid UTF-8.
std::string serialize(const boost::json::value& v);

namespace detail {

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isStringMap : std::false_type {};
template <class T, class C, class A>
struct isStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

Error typeError(const boost::json::value& v, const std::string& path, std::string_view want);
std::string join(const std::string& path, std::string_view key);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || isVector<T>::value || isStringMap<T>::value)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (isOptional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_same_v<T, boost::json::value>)
    return v.is_null();
  else if constexpr (std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::array>)
    return v.empty();
  else
    return false;  // records and times are never empty
}

}  // namespace detail

template <class T>
Result<boost::json::value> encode(const T& v);

template <Record T>
Result<boost::json::value> encodeRecord(const T& rec) {
  boost::json::object out;
  Status st;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!st) return;
          const auto& m = rec.*(fd.member);
          if ((fd.flags & omitEmpty) && detail::isEmpty(m)) return;
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::string>) {
            if (fd.kind.is == ValueKind::PersonAddress) {
              out[fd.key] = boost::json::string(personAddressOnWire(m));
              return;
            }
          }
          auto e = encode(m);
          if (!e) {
            st = std::unexpected(e.error());
            return;
          }
          out[fd.key] = std::move(*e);
        };
        (one(f), ...);
      },
      T::wireFields());
  if (!st) return std::unexpected(st.error());
  return boost::json::value(std::move(out));
}

template <class T>
Result<boost::json::value> encode(const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, boost::json::value>) {
    return v;
  } else if constexpr (std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::array>) {
    return boost::json::value(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return boost::json::value(boost::json::string(v.data(), v.size()));
  } else if constexpr (std::is_same_v<T, const char*>) {
    return boost::json::value(boost::json::string(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (isInteger<T>) {
    if constexpr (std::is_signed_v<T>)
      return boost::json::value(static_cast<std::int64_t>(v));
    else
      return boost::json::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return fail(fmt::format("json: unsupported value: {}", v));
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    std::string_view raw(reinterpret_cast<const char*>(v.data()), v.size());
    return encode(encodeBase64(raw));
  } else if constexpr (std::is_same_v<T, Time>) {
    return boost::json::value(formatTime(v));
  } else if constexpr (isOptional<T>::value) {
    if (!v) return boost::json::value(nullptr);
    return encode(*v);
  } else if constexpr (isVector<T>::value) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) {
      auto x = encode(e);
      if (!x) return x;
      a.push_back(std::move(*x));
    }
    return boost::json::value(std::move(a));
  } else if constexpr (isStringMap<T>::value) {
    boost::json::object o;
    for (const auto& [k, e] : v) {
      auto x = encode(e);
      if (!x) return x;
      o[k] = std::move(*x);
    }
    return boost::json::value(std::move(o));
  } else if constexpr (Record<T>) {
    return encodeRecord(v);
  } else {
    static_assert(sizeof(T) == 0, "type has no wire form");
  }
}

template <class T>
Status decode(const boost::json::value& v, T& out, const std::string& path = {});

template <Record T>
Status decodeRecord(const boost::json::value& v, T& rec, const std::string& path) {
  if (!v.is_object()) return std::unexpected(detail::typeError(v, path, "object"));
  const auto& obj = v.get_object();
  Status st;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!st) return;
          auto it = obj.find(fd.key);
          if (it == obj.end()) return;
          st = decode(it->value(), rec.*(fd.member), detail::join(path, fd.key));
        };
        (one(f), ...);
      },
      T::wireFields());
  return st;
}

template <class T>
Status decode(const boost::json::value& v, T& out, const std::string& path) {
  using namespace detail;
  if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return ok();
  } else {
    if (v.is_null()) return ok();
    if constexpr (std::is_same_v<T, boost::json::object>) {
      if (!v.is_object()) return std::unexpected(typeError(v, path, "object"));
      out = v.get_object();
    } else if constexpr (std::is_same_v<T, boost::json::array>) {
      if (!v.is_array()) return std::unexpected(typeError(v, path, "array"));
      out = v.get_array();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return std::unexpected(typeError(v, path, "string"));
      out.assign(v.get_string().data(), v.get_string().size());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return std::unexpected(typeError(v, path, "bool"));
      out = v.get_bool();
    } else if constexpr (isInteger<T>) {
      // Whole numbers only, within the field's range.
      if (v.is_int64()) {
        auto x = v.get_int64();
        if constexpr (std::is_signed_v<T>) {
          if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
            return std::unexpected(typeError(v, path, "integer in range"));
        } else {
          if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max())
            return std::unexpected(typeError(v, path, "unsigned integer in range"));
        }
        out = static_cast<T>(x);
      } else if (v.is_uint64()) {
        auto x = v.get_uint64();
        if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(typeError(v, path, "integer in range"));
        out = static_cast<T>(x);
      } else {
        return std::unexpected(typeError(v, path, "integer"));
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return std::unexpected(typeError(v, path, "number"));
      out = static_cast<T>(v.to_number<double>());
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (!v.is_string()) return std::unexpected(typeError(v, path, "Base64 string"));
      auto raw = decodeBase64(std::string_view(v.get_string().data(), v.get_string().size()));
      if (!raw) return failWrap(path.empty() ? "value" : path, raw.error());
      out.assign(raw->begin(), raw->end());
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!v.is_string()) return std::unexpected(typeError(v, path, "RFC 3339 time"));
      auto t = parseTime(std::string_view(v.get_string().data(), v.get_string().size()));
      if (!t) return failWrap(path.empty() ? "value" : path, t.error());
      out = *t;
    } else if constexpr (isOptional<T>::value) {
      typename T::value_type x{};
      if (auto st = decode(v, x, path); !st) return st;
      out = std::move(x);
    } else if constexpr (isVector<T>::value) {
      if (!v.is_array()) return std::unexpected(typeError(v, path, "array"));
      const auto& a = v.get_array();
      T res;
      res.resize(a.size());
      for (std::size_t i = 0; i < a.size(); ++i)
        if (auto st = decode(a[i], res[i], path + "[" + std::to_string(i) + "]"); !st) return st;
      out = std::move(res);
    } else if constexpr (isStringMap<T>::value) {
      if (!v.is_object()) return std::unexpected(typeError(v, path, "object"));
      T res;
      for (const auto& kv : v.get_object()) {
        std::string key(kv.key());
        if (auto st = decode(kv.value(), res[key], join(path, key)); !st) return st;
      }
      out = std::move(res);
    } else if constexpr (Record<T>) {
      return decodeRecord(v, out, path);
    } else {
      static_assert(sizeof(T) == 0, "type has no wire form");
    }
    return ok();
  }
}

// The first value of a request that does not fit its field's kind: the field's path
// ("rrsets[2].records[0].content") and why.
struct ValueRefused {
  std::string field;
  std::string why;
};

template <class T>
std::optional<ValueRefused> refuseRequestValues(const T& v, Kind k = {}, const std::string& path = {});

template <Record T>
std::optional<ValueRefused> refuseRecordValues(const T& rec, const std::string& path) {
  std::optional<ValueRefused> out;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!out) out = refuseRequestValues(rec.*(fd.member), fd.kind, detail::join(path, fd.key));
        };
        (one(f), ...);
      },
      T::wireFields());
  return out;
}

template <class T>
std::optional<ValueRefused> refuseRequestValues(const T& v, Kind k, const std::string& path) {
  using namespace detail;
  auto refused = [&](std::optional<std::string> why) -> std::optional<ValueRefused> {
    if (!why) return std::nullopt;
    return ValueRefused{path.empty() ? "value" : path, std::move(*why)};
  };
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return refused(refuseValue(k, v));
  } else if constexpr (isInteger<T>) {
    return refused(refuseNumber(k, static_cast<std::int64_t>(v)));
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return std::nullopt;  // bytes travel as Base64
  } else if constexpr (isOptional<T>::value) {
    if (!v) return std::nullopt;
    return refuseRequestValues(*v, k, path);
  } else if constexpr (isVector<T>::value) {
    if (k.maxItems && v.size() > k.maxItems)
      return refused("more than " + std::to_string(k.maxItems) + " entries");
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto r = refuseRequestValues(v[i], k, path + "[" + std::to_string(i) + "]")) return r;
    return std::nullopt;
  } else if constexpr (isStringMap<T>::value) {
    for (const auto& [key, e] : v) {
      if (auto why = refuseValue(k, key)) return ValueRefused{join(path, key), *why};
      if (auto r = refuseRequestValues(e, k, join(path, key))) return r;
    }
    return std::nullopt;
  } else if constexpr (Record<T>) {
    return refuseRecordValues(v, path);
  } else {
    return std::nullopt;  // numbers, flags, times and JSON the caller built have no text of their own
  }
}

// The check of a request body before it is sent: records and lists of records are walked,
// every entry; a list of strings has no kind to be checked against and is refused (an
// operation sends it inside a record, or checks it against a kind itself); maps and JSON a
// caller built are not records and carry no kinds.
template <class T>
std::optional<ValueRefused> refuseBody(const T& body) {
  if constexpr (Record<T>) {
    return refuseRecordValues(body, {});
  } else if constexpr (detail::isVector<T>::value) {
    if constexpr (Record<typename T::value_type>) return refuseRequestValues(body);
    if constexpr (std::is_same_v<typename T::value_type, std::string>)
      return refuseRequestValues(body);  // undeclared: every non-empty list is refused
    return std::nullopt;
  } else {
    return std::nullopt;
  }
}

// The JSON text of a request body.
template <class T>
Result<std::string> encodeText(const T& v) {
  auto j = encode(v);
  if (!j) return std::unexpected(j.error());
  return wire::serialize(*j);
}

// A request body that is JSON text already, its values checked against their kinds as it was
// written (only `ListText` makes one); a call moves it into the request as it is.
class CheckedText {
 public:
  CheckedText(CheckedText&&) = default;
  CheckedText& operator=(CheckedText&&) = default;
  std::string take() && { return std::move(text_); }

 private:
  friend class ListText;
  explicit CheckedText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The text {"<key>":[...]} of a record whose one field is a list of strings, written a value at
// a time: for a list too long to hold as values and again as text. Each value is checked
// against the field's kind as it is added; the refusal is the one the record's own check
// gives ("known_usernames[3]", or the list past its most entries), and after a refused value
// nothing more is written.
class ListText {
 public:
  template <class C>
  explicit ListText(const Field<C, std::vector<std::string>>& f) : key_(f.key), kind_(f.kind) {
    open();
  }
  void add(std::string_view value);
  std::size_t size() const { return n_; }
  // The text, or the first refusal.
  std::expected<CheckedText, ValueRefused> finish() &&;

 private:
  void open();
  std::string key_;
  Kind kind_;
  std::string text_;
  std::size_t n_ = 0;
  std::optional<ValueRefused> refused_;
};

}  // namespace hd::agent::wire

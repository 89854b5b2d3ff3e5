// The declarative core of the agent operations (used by agent/ops_*.cpp only): an
// operation is one line naming its method, path template with the values to escape into
// it, body, time-out class and what it takes out of the answer's "data".
//
//   return ops::exec(self(), c, "DELETE", ops::path("/api/v1/sites/{user}", {user}));
//   return ops::fetch<TrafficData>(self(), c, "GET", ops::path("/api/v1/traffic/{user}", {user}));
//   return ops::member<"bytes", std::int64_t>(self(), c, "GET", ops::path(...));
//   return ops::fetch<RunSiteCLIResponse>(self(), c, "POST", ops::path(...), req, ops::Long);
#pragma once
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"
#include "agent/export_dump.hpp"
#include "agent/ops_escape.hpp"

namespace hd::agent {

// POSTs the JSON `body` to `path` on the 4-hour class. An answer below 400 streams its body
// into `sink` and yields its "Content-Disposition" ("" when none). Errors: "create
// request: ...", "agent export-db: ..." (not sent), "read export-db response: ...", and
// "agent export-db HTTP <status>: <body>" for an answer of 400 or above. Operations pass a
// record (ops::exportDumpTo), whose values hold their kinds.
Result<std::string> exportDumpTo(const Client& cl, const CancelToken& c, std::string_view path,
                                 const boost::json::value& body, const DumpSink& sink);

}  // namespace hd::agent

namespace hd::agent::ops {

inline constexpr TimeoutClass Short = TimeoutClass::Short;
inline constexpr TimeoutClass Long = TimeoutClass::Long;

using Object = boost::json::object;

// The path of a request: the template's placeholders filled with escaped values, then
// "?" and the query when there is one.
inline Result<std::string> path(std::string_view tmpl, std::initializer_list<std::string_view> values = {},
                                std::string_view query = {}) {
  auto p = expandPath(tmpl, values);
  if (p && !query.empty()) {
    *p += '?';
    *p += query;
  }
  return p;
}

// A key usable as a template argument: member<"bytes", T> reads "data"."bytes".
template <std::size_t N>
struct Key {
  char s[N]{};
  constexpr Key(const char (&v)[N]) {
    for (std::size_t i = 0; i < N; ++i) s[i] = v[i];
  }
  constexpr std::string_view view() const { return {s, N - 1}; }
};

template <Key K, class T>
struct Member {
  T value{};
  static constexpr auto wireFields() { return wire::fields(wire::field(K.view(), &Member::value)); }
};

// The JSON of a request part an operation assembles itself (a list beside other members),
// its values checked against their kinds first like every request body (agent/wire.hpp).
template <class T>
Result<boost::json::value> encodeChecked(const T& v) {
  if (auto refused = wire::refuseBody(v)) return std::unexpected(valueRefusal(refused->field, refused->why));
  auto out = wire::encode(v);
  if (!out) return failWrap("agent: marshal request body", out.error());
  return out;
}

// An operation without a result: the answer body is not read.
template <class Body = std::nullptr_t>
Status exec(const Client& cl, const CancelToken& c, std::string_view method, const Result<std::string>& path,
            const Body& body = nullptr, TimeoutClass cls = Short) {
  if (!path) return failWrap("agent: build request", path.error());
  return cl.doJSONWith(c, cls, method, *path, body, nullptr);
}

// An operation whose result is the answer's "data"; missing or null gives T{}. A body that is
// checked text already (wire::CheckedText) is moved into the request.
template <class T, class Body = std::nullptr_t>
Result<T> fetch(const Client& cl, const CancelToken& c, std::string_view method, const Result<std::string>& path,
                Body&& body = nullptr, TimeoutClass cls = Short) {
  if (!path) return failWrap("agent: build request", path.error());
  wire::Envelope<T> env;
  if (auto st = cl.doJSONWith(c, cls, method, *path, std::forward<Body>(body), &env); !st)
    return std::unexpected(st.error());
  return std::move(env.data);
}

// An operation whose result is one member of "data".
template <Key K, class T, class Body = std::nullptr_t>
Result<T> member(const Client& cl, const CancelToken& c, std::string_view method, const Result<std::string>& path,
                 const Body& body = nullptr, TimeoutClass cls = Short) {
  auto r = fetch<Member<K, T>>(cl, c, method, path, body, cls);
  if (!r) return std::unexpected(r.error());
  return std::move(r->value);
}

// One member of a decoded result record.
template <class T, class M>
Result<M> pick(Result<T> r, M T::*member) {
  if (!r) return std::unexpected(r.error());
  return std::move((*r).*member);
}

// POSTs the JSON `body` to an export-db endpoint on the 4-hour class and returns the raw
// dump of any answer below 400 with its "Content-Disposition".
Result<ExportedDump> exportDB(const Client& cl, const CancelToken& c, std::string_view path,
                              const boost::json::value& body);

template <wire::Record T>
Result<ExportedDump> exportDB(const Client& cl, const CancelToken& c, std::string_view path, const T& body) {
  auto v = encodeChecked(body);
  if (!v) return std::unexpected(v.error());
  return exportDB(cl, c, path, *v);
}

// The same dump handed to `sink` piece by piece as it arrives; its "Content-Disposition".
template <wire::Record T>
Result<std::string> exportDumpTo(const Client& cl, const CancelToken& c, std::string_view path, const T& body,
                                 const DumpSink& sink) {
  auto v = encodeChecked(body);
  if (!v) return std::unexpected(v.error());
  return agent::exportDumpTo(cl, c, path, *v, sink);
}

}  // namespace hd::agent::ops

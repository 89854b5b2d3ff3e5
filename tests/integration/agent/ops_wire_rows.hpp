// The rows of the agent-operation wire test (ops_wire_test.cpp): each names an operation,
// the call through the client, its expected wire form and a scripted answer. The rows are
// spread over several sources to keep each one cheap to compile.
#pragma once
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"
#include "agent/wire.hpp"
#include "fake-agent/fake_agent.hpp"

namespace hd::agent::wirecase {

constexpr const char* kToken = "ops-wire-token";
const CancelToken bg = CancelToken::none();

using Obj = boost::json::object;

inline Obj parse(std::string_view text) { return boost::json::parse(text).as_object(); }

template <class T>
std::string show(const T& v) {
  if constexpr (std::is_same_v<T, ExportedDump>) {
    return v.Dump + "|" + v.ContentDisposition;
  } else if constexpr (std::is_same_v<T, AnswerBytes>) {
    std::string text;
    (void)v.copyTo([&](std::string_view chunk) {
      text.append(chunk);
      return true;
    });
    return show(text);
  } else {
    auto j = wire::encode(v);
    return j ? wire::serialize(*j) : "<no wire form>";
  }
}

struct Outcome {
  Status st;
  std::optional<std::string> shown;  // the result's JSON form; none for operations without one
  bool empty = false;                // the result equals its type's empty value
};

using Call = std::function<Outcome(const Client&)>;

// The outcome of a call, written once per result type rather than once per row.
template <class R>
Outcome outcomeOf(const R& r) {
  if constexpr (std::is_same_v<R, Status>) {
    return {r, std::nullopt, false};
  } else {
    using T = typename R::value_type;
    if (!r) return {std::unexpected(r.error()), std::nullopt, false};
    auto s = show(*r);
    return {ok(), s, s == show(T{})};
  }
}
template <class R>
Call callOf(R (*f)(const Client&)) {
  return [f](const Client& c) { return outcomeOf(f(c)); };
}
template <class R>
Call callOf(std::function<R(const Client&)> f) {
  return [f = std::move(f)](const Client& c) { return outcomeOf(f(c)); };
}
// Rows without captures go through a plain function pointer.
template <class F>
Call wrap(F f) {
  using R = std::invoke_result_t<F, const Client&>;
  if constexpr (std::is_convertible_v<F, R (*)(const Client&)>) return callOf<R>(static_cast<R (*)(const Client&)>(f));
  else return callOf<R>(std::function<R(const Client&)>(std::move(f)));
}

struct Row {
  std::string name;
  Call call;
  std::string method;
  std::string target;               // path, then "?" and the raw query when there is one
  std::optional<std::string> body;  // exact bytes; none: no body and no Content-Type
  std::optional<std::string> data_;  // the "data" of the scripted answer; none: no result
  std::optional<std::string> want_;  // the decoded result; none: the same as data_
  std::optional<fake::Reply> reply_;
  std::string type_ = "application/json";

  Row& data(std::string d) { data_ = std::move(d); return *this; }
  Row& want(std::string w) { want_ = std::move(w); return *this; }
  Row& reply(fake::Reply r) { reply_ = std::move(r); return *this; }
  Row& type(std::string t) { type_ = std::move(t); return *this; }
};

template <class F>
Row W(std::string name, std::string method, std::string target, std::optional<std::string> body, F f) {
  return Row{std::move(name), wrap(f), std::move(method), std::move(target), std::move(body), {}, {}, {}};
}

const std::optional<std::string> none;

// DoJSON / DoJSONLong / DoRaw on the endpoints without a named operation.
template <class T>
Result<T> getData(const Client& c, const Result<std::string>& p) {
  if (!p) return std::unexpected(p.error());
  wire::Envelope<T> env;
  if (auto st = c.DoJSON(bg, "GET", *p, nullptr, &env); !st) return std::unexpected(st.error());
  return env.data;
}

const std::string kDocRoot = "/var/www/web1/public_html";
const std::string kWP = R"("linux_username":"web1","document_root":"/var/www/web1/public_html","wp_path":"")";
const std::string kJ = R"("linux_username":"web1","document_root":"/var/www/web1/public_html","joomla_path":"cms")";
const std::string kPS = R"("linux_username":"web1","document_root":"/var/www/web1/public_html","ps_path":"shop")";

inline JoomlaDetailsRequest at() { return {"web1", kDocRoot, "cms"}; }
inline PSDetailsRequest shop() { return {"web1", kDocRoot, "shop"}; }

void siteRows(std::vector<Row>& rows);
void systemRows(std::vector<Row>& rows);
void fileRows(std::vector<Row>& rows);
void databaseRows(std::vector<Row>& rows);
void mailRows(std::vector<Row>& rows);
void dnsRows(std::vector<Row>& rows);
void wordpressRows(std::vector<Row>& rows);
void appRows(std::vector<Row>& rows);

}  // namespace hd::agent::wirecase

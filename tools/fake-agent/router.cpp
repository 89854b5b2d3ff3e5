// Route table, requests as recorded and the reply helpers of the fake agent.
#include <cctype>

#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

namespace {

// The casts matter: std::tolower is undefined for negative values, which a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" becomes 2 * 16 + 15 = 47, a slash. An escape that is cut short or not hex, such as "%4" or
// "%zz", is copied as it stands. An escaped "%2B" stays a plus even with plusIsSpace, because the
// loop moves on before the plus test.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

// Empty segments are kept: "/a/" gives "a" and "", and "/" gives a single "". The loop runs while
// start equals the size so that a trailing slash yields its last empty segment, which makes "/a"
// and "/a/" different paths to Router::match.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  if (!path.empty() && path[0] == '/') start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      break;
    }
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string envelope(std::string_view key, const boost::json::value& v) {
  boost::json::object o;
  o[key] = v;
  return boost::json::serialize(o);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// A body that does not parse gives a JSON null, which callers cannot tell from a body that is the
// literal null.
boost::json::value RecordedRequest::json() const {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return nullptr;
  return v;
}

// Keys are decoded before comparing, and the first match wins. In "a=1&b", b gives an empty
// string, while a key that is absent gives nullopt.
std::optional<std::string> RecordedRequest::queryValue(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    if (k == key) return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply Reply::data(boost::json::value v, int status) {
  Reply r;
  r.status = status;
  r.body = envelope("data", v);
  return r;
}

Reply Reply::error(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.body = envelope("error", boost::json::string(message));
  return r;
}

Reply Reply::raw(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

Reply Reply::generated(std::uint64_t bytes, std::size_t chunk, std::chrono::milliseconds pause,
                       std::string contentType) {
  Reply r;
  r.contentType = std::move(contentType);
  r.streamBytes = bytes;
  // streamGenerated sends at most streamChunk bytes per write, so a zero here would leave its loop
  // with no progress.
  r.streamChunk = chunk > 0 ? chunk : 64 * 1024;
  r.streamPause = pause;
  return r;
}

// The filler goes inside a JSON string, and 'x' needs no escaping, so the document stays valid.
// The head has 20 characters and the tail 3, so 100 bytes make a Content-Length of 123.
Reply Reply::generatedJSON(std::uint64_t bytes, int status) {
  Reply r = generated(bytes, 64 * 1024, std::chrono::milliseconds(0), "application/json");
  r.status = status;
  r.streamHead = R"({"data":{"content":")";
  r.streamTail = R"("}})";
  r.streamFill = 'x';
  return r;
}

Reply Reply::throttled(std::string body, std::size_t chunk, std::chrono::milliseconds pause, std::string contentType) {
  // The size must be read before body is moved below. A non-empty body then makes streamGenerated
  // send these bytes in place of filler; an empty one gives streamBytes 0, and serve answers the
  // ordinary way.
  Reply r = generated(body.size(), chunk, pause, std::move(contentType));
  r.body = std::move(body);
  return r;
}

Reply Reply::dropConnection() {
  Reply r;
  r.drop = true;
  return r;
}

const std::string& Call::param(const std::string& name) const {
  // Static, so the reference returned for a missing name stays valid after the call.
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

void Router::add(std::string method, std::string pattern, Handler handler, bool open) {
  routes_.push_back({std::move(method), splitPath(pattern), std::move(handler), open});
}

void Router::stream(std::string method, std::string pattern, SinkFactory sink, Handler handler) {
  routes_.push_back({std::move(method), splitPath(pattern), std::move(handler), false, std::move(sink)});
}

// Routes are tried in the order they were added and the first fit wins, so a literal route must be
// added before a parameter route that also covers it. The path is split before decoding, so "%2F"
// inside a segment ends up in the parameter's value and does not divide it.
std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  auto segs = splitPath(path);
  for (const auto& r : routes_) {
    if (r.method != method) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    bool rest = false;
    for (std::size_t i = 0; i < r.segments.size() && ok; ++i) {
      const auto& p = r.segments[i];
      bool isParam = p.size() >= 2 && p.front() == '{' && p.back() == '}';
      // A last segment "{path...}" takes all that remains: its name is substr(1, 9 - 5), "path",
      // and under "/files/{path...}" the request "/files/a/b" sets it to "a/b". An empty remainder
      // does not match.
      if (isParam && p.ends_with("...}") && i + 1 == r.segments.size()) {
        std::string tail;
        for (std::size_t k = i; k < segs.size(); ++k) tail += (k > i ? "/" : "") + segs[k];
        ok = !tail.empty();
        params[p.substr(1, p.size() - 5)] = percentDecode(tail, false);
        rest = true;
      } else if (i >= segs.size() || (isParam && segs[i].empty())) {
        ok = false;
      } else if (isParam) {
        params[p.substr(1, p.size() - 2)] = percentDecode(segs[i], false);
      } else {
        // Literal segments are compared undecoded and with case.
        ok = p == segs[i];
      }
    }
    // The loop covers only the pattern's segments, so the count check turns away longer paths
    // unless a rest parameter took them. The handler and sink pointers aim into the route table,
    // so a Match must not outlive the router.
    if (ok && (rest || segs.size() == r.segments.size())) return Match{&r.handler, r.open, std::move(params), r.sink ? &r.sink : nullptr};
  }
  return std::nullopt;
}

}  // namespace hd::fake

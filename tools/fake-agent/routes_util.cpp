/*
 * Turns loosely typed request data into plain C++ values and builds the small answers the routes
 * share. The JSON readers work on the object that body returns and treat a missing key and a wrong
 * type alike, falling back to the caller's default instead of failing. The upload decoders are
 * stricter: multipart and gunzip return nullopt for malformed or incomplete input, never a partial
 * result. Nothing here keeps state between calls.
 */
#include "fake-agent/routes_util.hpp"

#include <zlib.h>

#include <chrono>
#include <functional>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/rfc3339.hpp"

namespace hd::fake::util {

object body(const Call& c) {
  auto v = c.json();
  // The object is moved out of the local v, which avoids copying a large body.
  if (auto* o = v.if_object()) return std::move(*o);
  return {};
}

std::string str(const object& o, std::string_view key, std::string_view def) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return std::string(def);
}

// Accepts each JSON number form but does not parse text, so "5" gives the default. A fraction is
// cut toward zero: 3.9 becomes 3.
std::int64_t num(const object& o, std::string_view key, std::int64_t def) {
  auto* v = o.if_contains(key);
  if (!v) return def;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  return def;
}

bool flag(const object& o, std::string_view key, bool def) {
  if (auto* v = o.if_contains(key); v && v->is_bool()) return v->get_bool();
  return def;
}

// Elements that are not texts are skipped rather than failing the list: ["a", 1, "b"] gives a and
// b.
std::vector<std::string> strings(const object& o, std::string_view key) {
  std::vector<std::string> out;
  if (auto* v = o.if_contains(key); v && v->is_array())
    for (const auto& e : v->get_array())
      if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

std::string query(const Call& c, std::string_view key) { return c.req.queryValue(key).value_or(""); }

Reply done() { return Reply::data(nullptr); }
Reply notFound(std::string_view what) { return Reply::error(404, std::string(what) + " not found"); }
Reply badRequest(std::string_view message) { return Reply::error(400, message); }

std::string now() { return formatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(hd::now())); }

std::string hoursFromNow(int hours) {
  return formatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(hd::now() + std::chrono::hours(hours)));
}

std::string randomHex(std::size_t bytes) {
  auto r = crypto::randomBytes(bytes);
  // Either way the result has two characters per byte, so callers can rely on the length.
  return r ? crypto::hexEncode(*r) : std::string(bytes * 2, '0');
}

// Needs hi >= lo, since hi - lo + 1 is the divisor. With lo 10 and hi 14, a hash leaving remainder
// 3 gives 13. std::hash promises the same result only within one run of the program, so these
// numbers should not be stored or hard-coded.
std::int64_t stable(std::string_view key, std::int64_t lo, std::int64_t hi) {
  auto h = static_cast<std::uint64_t>(std::hash<std::string_view>{}(key));
  return lo + static_cast<std::int64_t>(h % static_cast<std::uint64_t>(hi - lo + 1));
}

std::string key(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

array toArray(const std::vector<std::string>& v) {
  array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

namespace {

// Reads a quoted parameter and resolves backslash escapes, so name="a\"b" yields a"b. A missing
// parameter gives an empty text.
std::string headerParam(std::string_view header, std::string_view name) {
  std::string needle = std::string(name) + "=\"";
  auto p = header.find(needle);
  if (p == std::string_view::npos) return {};
  p += needle.size();
  std::string out;
  for (; p < header.size() && header[p] != '"'; ++p) {
    if (header[p] == '\\' && p + 1 < header.size()) ++p;
    out += header[p];
  }
  return out;
}

}  // namespace

// Walks the body with pos kept just behind a delimiter. There, "--" ends the form and a line break
// starts another part.
std::optional<std::vector<Part>> multipart(const RecordedRequest& r) {
  auto ct = r.header("Content-Type").value_or("");
  auto b = ct.find("boundary=");
  if (!ct.starts_with("multipart/form-data") || b == std::string::npos) return std::nullopt;
  std::string boundary = ct.substr(b + 9);
  // The boundary may be quoted in the header, but the body uses it without quotes.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  std::string_view s = r.body;
  if (!s.starts_with(delim)) return std::nullopt;
  std::vector<Part> parts;
  std::size_t pos = delim.size();
  for (;;) {
    if (s.substr(pos, 2) == "--") return parts;  // closing boundary
    if (s.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    auto headEnd = s.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return std::nullopt;
    Part part;
    std::string_view head = s.substr(pos, headEnd - pos);
    while (!head.empty()) {
      // The last header line has no line break left, because headEnd lies before it; npos then
      // takes the rest and ends the loop.
      auto eol = head.find("\r\n");
      auto line = head.substr(0, eol);
      if (line.starts_with("Content-Disposition:")) {
        part.name = headerParam(line, "name");
        part.filename = headerParam(line, "filename");
      } else if (line.starts_with("Content-Type:")) {
        part.contentType = std::string(line.substr(13));
        while (!part.contentType.empty() && part.contentType.front() == ' ') part.contentType.erase(0, 1);
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    // The line break before the delimiter belongs to the delimiter, so it is searched for together
    // with it and kept out of the data. An empty part matches right at headEnd + 4.
    auto next = s.find("\r\n" + delim, headEnd + 4);
    if (next == std::string_view::npos) return std::nullopt;
    part.data = std::string(s.substr(headEnd + 4, next - headEnd - 4));
    parts.push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
}

std::optional<std::string> gunzip(std::string_view data) {
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it accept the gzip format only, not a bare
  // zlib stream.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Each round yields up to 64 KiB. Input that ends early makes inflate return something other
  // than Z_OK, which leaves the loop without Z_STREAM_END.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // Released before the result is tested, so the failure path frees zlib's memory too.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace hd::fake::util

/*
 * Answers a request with one local file, using the date, range and type helpers defined here.
 * ServeFile checks the file, then settles the conditional request, the type and the range, and
 * only then starts the stream, since a refusal with its own status has to come before that. File
 * reads name their offset, so sniffing the start does not shift where the body begins.
 * Modification times are compared in whole seconds, the precision of an HTTP date.
 */
#include "http/static_files.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace hd::http {

namespace {

constexpr const char* kStaticDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kStaticMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Closes the descriptor on every return from ServeFile; -1 stands for a failed open, with nothing
// to close.
struct staticFileFD {
  int fd = -1;
  ~staticFileFD() {
    if (fd >= 0) ::close(fd);
  }
};

struct staticByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// The text must be digits to its end: an empty string, a sign, a blank or a value beyond 64 bits
// gives nullopt.
std::optional<std::uint64_t> staticNumber(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// nullopt: no usable single range (the whole file is sent); a range with first > last:
// not satisfiable.
std::optional<staticByteRange> staticParseRange(std::string_view h, std::uint64_t size, bool& unsatisfiable) {
  // An unsatisfiable range also returns nullopt, so the caller has to test this flag before taking
  // nullopt to mean the whole file.
  unsatisfiable = false;
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: whole file
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = h.substr(0, dash), b = h.substr(dash + 1);
  staticByteRange r;
  if (a.empty()) {
    auto n = staticNumber(b);
    if (!n) return std::nullopt;
    // Testing for an empty file here also keeps size - 1 below from wrapping around.
    if (*n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix counts back from the end: with size 1000, "bytes=-200" gives 800 to 999, and
    // "bytes=-5000" is cut to 0 to 999.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  auto f = staticNumber(a);
  if (!f) return std::nullopt;
  if (*f >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  r.first = *f;
  r.last = size - 1;
  if (!b.empty()) {
    auto l = staticNumber(b);
    // A last below the first makes the range invalid rather than unsatisfiable, so the whole file
    // goes out; a last past the end is cut, 900-5000 of 1000 bytes becoming 900-999.
    if (!l || *l < *f) return std::nullopt;
    r.last = std::min(*l, size - 1);
  }
  return r;
}

}  // namespace

std::string formatHTTPDate(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kStaticDays[tm.tm_wday], tm.tm_mday,
                     kStaticMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

long long parseHTTPDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return -1;
  std::tm tm{};
  // A field that is not all digits yields -1, which the checks below reject; for the year it has
  // become -1901 by then.
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    auto v = staticNumber(text.substr(pos, len));
    return v ? static_cast<int>(*v) : -1;
  };
  tm.tm_mday = num(5, 2);
  tm.tm_mon = -1;
  for (int i = 0; i < 12; ++i)
    if (text.substr(8, 3) == kStaticMonths[i]) tm.tm_mon = i;
  tm.tm_year = num(12, 4) - 1900;
  tm.tm_hour = num(17, 2);
  tm.tm_min = num(20, 2);
  tm.tm_sec = num(23, 2);
  if (tm.tm_mday < 1 || tm.tm_mon < 0 || tm.tm_year < 0 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0 ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':')
    return -1;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return static_cast<long long>(timegm(&tm));
}

std::string sniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  auto starts = [&](std::string_view p) { return head.starts_with(p); };
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  if (starts("\x7f" "ELF")) return "application/octet-stream";
  if (starts("\x1f\x8b\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  // Control bytes unusual in text mark the content as binary. Tab, line feed, form feed, carriage
  // return and escape pass, and so do bytes from 0x80 up, so UTF-8 and an empty file both count as
  // text.
  for (unsigned char ch : head)
    if (ch <= 0x08 || ch == 0x0b || (ch >= 0x0e && ch <= 0x1a) || (ch >= 0x1c && ch <= 0x1f))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string_view contentTypeByExtension(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".ico", "image/vnd.microsoft.icon"},
  };
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  auto ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (e.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.size() && same; ++i)
      same = e[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i])));
    if (same) return type;
  }
  return {};
}

void ServeFile(Context& c, const std::string& path, std::string_view contentType) {
  staticFileFD f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // A directory can be opened for reading, so it is mapped to ENOENT and answers 404. The zeroed
    // st makes the directory test false after a failed fstat, which leaves errno to decide.
    int e = f.fd < 0 ? errno : (S_ISDIR(st.st_mode) ? ENOENT : errno);
    if (e == ENOENT || e == ENOTDIR) return c.Data(404, "text/plain; charset=utf-8", "404 page not found");
    if (e == EACCES || e == EPERM) return c.Data(403, "text/plain; charset=utf-8", "403 Forbidden");
    return c.Data(500, "text/plain; charset=utf-8", "500 Internal Server Error");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const long long mtime = static_cast<long long>(st.st_mtim.tv_sec);

  c.Header("Last-Modified", formatHTTPDate(mtime));
  if (auto ims = parseHTTPDate(c.GetHeader("If-Modified-Since")); ims >= 0 && mtime <= ims) {
    c.Status(304);
    return;
  }

  char head[512];
  ssize_t got = ::pread(f.fd, head, sizeof head, 0);
  if (got < 0) return c.Data(500, "text/plain; charset=utf-8", "500 Internal Server Error");
  const std::string type = contentType.empty() ? sniffContentType(std::string_view(head, static_cast<std::size_t>(got)))
                                              : std::string(contentType);

  c.Header("Accept-Ranges", "bytes");
  std::uint64_t first = 0, count = size;
  int status = 200;
  if (auto rh = c.GetHeader("Range"); !rh.empty()) {
    // A range against a changed file is ignored when the client names the version it has.
    auto ifRange = c.GetHeader("If-Range");
    // The time must match exactly, unlike If-Modified-Since, where a later date also counts; an
    // entity tag does not parse as a date, so the whole file is sent.
    if (ifRange.empty() || parseHTTPDate(ifRange) == mtime) {
      bool unsatisfiable = false;
      auto r = staticParseRange(rh, size, unsatisfiable);
      if (unsatisfiable) {
        c.Header("Content-Range", fmt::format("bytes */{}", size));
        return c.Data(416, "text/plain; charset=utf-8", "416 Requested Range Not Satisfiable");
      }
      if (r) {
        status = 206;
        first = r->first;
        count = r->last - r->first + 1;
        c.Header("Content-Range", fmt::format("bytes {}-{}/{}", r->first, r->last, size));
      }
    }
  }

  if (!c.Stream(status, type, count)) return;
  std::string buf(64 * 1024, '\0');
  std::uint64_t off = first, left = count;
  while (left > 0) {
    ssize_t n = ::pread(f.fd, buf.data(), std::min<std::uint64_t>(buf.size(), left), static_cast<off_t>(off));
    // Zero means the file shrank after its size was taken. The status and count are already given,
    // so the stream is abandoned instead of ended normally.
    if (n <= 0) {
      c.abandonStream();
      return;
    }
    if (!c.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
    off += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  c.EndStream();
}

}  // namespace hd::http

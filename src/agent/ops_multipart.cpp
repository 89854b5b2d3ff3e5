/*
 * Builds the pieces of a multipart/form-data body and streams them without holding the whole body
 * in memory. One boundary from newBoundary must be used for the content type, the part headers and
 * the closing line, or the receiver cannot split the body. chain joins text before and after a
 * streamed middle, and the gzip sources compress whatever another source yields. A DataSource
 * fills a buffer and returns the byte count, with 0 for the end; its position is in shared state,
 * so copies of one source continue each other.
 */
#include "agent/ops_multipart.hpp"

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/crypto.hpp"

namespace hd::agent::multipart {

namespace {

// Quotes and backslashes escaped as form writers do; line breaks percent-encoded so that
// a file name cannot add headers to its part.
std::string quoted(std::string_view v) {
  std::string out;
  for (char ch : v) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += ch;
    }
  }
  return out;
}

// The line break before a boundary belongs to the delimiter, not to the preceding part's data.
// With boundary "abc" the first part opens with "--abc", a later one with a line break and then
// "--abc".
std::string opening(std::string_view boundary, bool first) {
  return fmt::format("{}--{}\r\n", first ? "" : "\r\n", boundary);
}

// Reading progress of one chain; it moves from head to middle to tail and never back.
struct Chain {
  std::string head;
  std::size_t headPos = 0;
  DataSource middle;
  bool middleDone = false;
  std::string tail;
  std::size_t tailPos = 0;
};

// Keeps pos at or below s.size(), so the subtraction cannot wrap; returns 0 once s is used up.
std::size_t copyFrom(const std::string& s, std::size_t& pos, char* buf, std::size_t cap) {
  std::size_t n = std::min(cap, s.size() - pos);
  std::memcpy(buf, s.data() + pos, n);
  pos += n;
  return n;
}

// Compresses what `input` yields (it is pulled as the output is read).
class Gzip {
 public:
  explicit Gzip(DataSource input) : input_(std::move(input)) {
    z_.zalloc = Z_NULL;
    z_.zfree = Z_NULL;
    z_.opaque = Z_NULL;
    // windowBits 15 + 16: a gzip header and trailer around the deflate stream.
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Gzip() {
    // There is compressor state to free only if deflateInit2 succeeded.
    if (ok_) deflateEnd(&z_);
  }
  // zlib's internal state points back to z_, so the object must stay where it was built.
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Fills buf until it is full or the stream ends, pulling input as needed. A later 0 for a
  // nonzero cap means the end.
  Result<std::size_t> read(char* buf, std::size_t cap) {
    if (!ok_) return fail("gzip: cannot start the compressor");
    if (finished_ || cap == 0) return std::size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is narrower than size_t: without the limit, a cap of 4 GiB would become 0 in a
    // 32-bit uInt.
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(cap, 1 << 30));
    const uInt start = z_.avail_out;
    while (z_.avail_out > 0 && !finished_) {
      // Refill only when zlib has used up in_, since next_in still points into it.
      if (z_.avail_in == 0 && !inputDone_) {
        auto n = input_(in_.data(), in_.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) inputDone_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      // Z_FINISH must wait for the last input byte. It may take several calls if buf is small, so
      // finished_ is set by Z_STREAM_END and not by the end of input.
      int flush = (inputDone_ && z_.avail_in == 0) ? Z_FINISH : Z_NO_FLUSH;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_END) {
        finished_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return failf("gzip: {}", z_.msg ? z_.msg : "compression failed");
      }
    }
    return static_cast<std::size_t>(start - z_.avail_out);
  }

 private:
  DataSource input_;
  std::string in_ = std::string(64 * 1024, '\0');
  z_stream z_{};
  bool ok_ = false;
  bool inputDone_ = false;
  bool finished_ = false;
};

}  // namespace

Result<std::string> newBoundary() {
  // 30 bytes give 60 hex characters, within the 70 that a multipart boundary may have.
  auto raw = crypto::randomBytes(30);
  if (!raw) return std::unexpected(raw.error());
  return crypto::hexEncode(*raw);
}

std::string contentType(std::string_view boundary) { return fmt::format("multipart/form-data; boundary={}", boundary); }

std::string fieldHeader(std::string_view boundary, std::string_view name, bool first) {
  return opening(boundary, first) + fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", quoted(name));
}

std::string fileHeader(std::string_view boundary, std::string_view field, std::string_view filename, bool first) {
  return opening(boundary, first) +
         fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n",
                     quoted(field), quoted(filename));
}

std::string closing(std::string_view boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

// Each call serves one piece: a head of 100 bytes read with a cap of 64 gives 64, then 36, and
// then the middle starts. Call it with a nonzero cap, because 0 from the middle is taken as its
// end.
DataSource chain(std::string head, DataSource middle, std::string tail) {
  auto st = std::make_shared<Chain>();
  st->head = std::move(head);
  st->middle = std::move(middle);
  st->middleDone = !st->middle;  // no source: an empty part
  st->tail = std::move(tail);
  return [st](char* buf, std::size_t cap) -> Result<std::size_t> {
    if (st->headPos < st->head.size()) return copyFrom(st->head, st->headPos, buf, cap);
    while (!st->middleDone) {
      auto n = st->middle(buf, cap);
      if (!n) return n;
      if (*n > 0) return n;
      st->middleDone = true;
    }
    return copyFrom(st->tail, st->tailPos, buf, cap);
  };
}

// Keeps the view, not a copy, so the data must outlive the returned source.
DataSource gzipOf(std::string_view data) {
  auto pos = std::make_shared<std::size_t>(0);
  return gzipOfSource([data, pos](char* buf, std::size_t cap) -> Result<std::size_t> {
    std::size_t n = std::min(cap, data.size() - *pos);
    // An empty view may have a null pointer, which memcpy must not get.
    if (n > 0) std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  });
}

DataSource gzipOfSource(DataSource input) {
  auto z = std::make_shared<Gzip>(std::move(input));
  return [z](char* buf, std::size_t cap) { return z->read(buf, cap); };
}

// Reads from offset 0 with pread, leaving the descriptor's own position alone. The caller still
// owns fd and must keep it open while the source is in use.
DataSource fileSource(int fd) {
  auto offset = std::make_shared<off_t>(0);
  return [fd, offset](char* buf, std::size_t cap) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::pread(fd, buf, cap, *offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failf("read file: {}", std::strerror(errno));
      *offset += n;
      return static_cast<std::size_t>(n);
    }
  };
}

}  // namespace hd::agent::multipart

// multipart/form-data over a request body stream (Context::BodyStream()), in two forms:
//
// - Part by part (MultipartReader): Next() gives each part's head, Read() its content in
//   chunks as it arrives, so a file can go on to an agent without being held whole.
//
//     auto boundary = http::MultipartBoundary(c.GetHeader("Content-Type"));
//     if (!boundary) return http::Failure(c, 400, ...);            // IsMultipartError
//     http::MultipartReader form(c.BodyStream(), *boundary);
//     http::PartHead part;
//     while (auto more = form.Next(part)) { if (!*more) break; ... form.Read(buf, cap) ... }
//
// - Whole (ReadMultipartForm): values and files, at most `memoryLimit` (1 MiB) of the form
//   in memory in total, buffers counted by their capacity; a file part that would pass it
//   goes to a temporary file (0600, in `tempDir`, unlinked at once so nothing stays behind
//   however the request ends; its space is freed when the MultipartForm is destroyed). A
//   value that would pass it first moves the files held so far to disk; a value that still
//   does not fit fails the form.
//
// File names are cut to their last path component ("/" and "\"). A malformed form (no
// boundary, a truncated part, a part head over its limit, a bad delimiter line) fails with
// kind kMultipartInvalid: answer it with 400. Failures of the body itself keep the body's
// kinds (kBodyTooLarge and so on: the engine answers those itself).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/temp_bytes.hpp"
#include "http/exchange.hpp"

namespace hd::http {

inline constexpr std::string_view kMultipartInvalid = "multipart: invalid form";

struct MultipartOptions {
  // Of the whole form, values and files. Every upload is served by many requests at once:
  // what one form holds multiplies, and a file beyond it costs a write and a read of disk.
  std::size_t memoryLimit = 1u << 20;
  std::string tempDir;                  // empty: the system's temporary directory (TMPDIR)
  std::size_t maxPartHeader = 16u << 10;  // one part's head
  std::size_t maxParts = 1000;            // each spilled file holds a descriptor
};

// Whether `e` is a malformed form (400) rather than a failure of the body or the disk.
inline bool IsMultipartError(const Error& e) { return e.is(kMultipartInvalid); }

// The boundary parameter of a "multipart/form-data" Content-Type.
Result<std::string> MultipartBoundary(std::string_view contentType);

// The last path component of a sent file name.
std::string BaseFileName(std::string_view name);

struct PartHead {
  std::string name;                     // the Content-Disposition "name"
  std::optional<std::string> filename;  // set for a file part (cut to its last component)
  std::string contentType;              // as sent; empty when absent
  Headers headers;
};

class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary, MultipartOptions opts = {});

  // Moves to the next part (skipping what is left of the current one) and fills `head`;
  // false after the last part.
  Result<bool> Next(PartHead& head);
  // Up to `cap` bytes of the current part's content; 0 at its end.
  Result<std::size_t> Read(char* buf, std::size_t cap);

 private:
  enum class State { Preamble, Delimiter, Head, Content, End };
  Status fill();
  Status findFirstDelimiter();
  Result<bool> afterDelimiter();
  Status readHead(PartHead& head);
  // Content bytes buffered before the next delimiter, and whether the delimiter follows.
  std::pair<std::size_t, bool> contentSpan();
  std::optional<bool> delimiterAt(std::size_t i) const;

  BodyReader& body_;
  std::string delim_;  // "\r\n--" + boundary
  MultipartOptions opts_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t clean_ = 0;  // no delimiter begins in buf_ before this
  bool eof_ = false;
  State state_ = State::Preamble;
  std::size_t parts_ = 0;
};

// A file of a form read whole: in memory or in an unlinked temporary file.
class FormFile : public TempBytes {
 public:
  std::string field;
  std::string filename;
  std::string contentType;
  Headers headers;

  // The content as a stream from its beginning (for a request body, an agent upload).
  std::unique_ptr<BodyReader> Open() const;

 private:
  friend Result<class MultipartForm> ReadMultipartForm(BodyReader&, std::string_view, const MultipartOptions&);
};

class MultipartForm {
 public:
  struct Value {
    std::string name;
    std::string value;
  };
  std::vector<Value> values;
  std::vector<FormFile> files;

  // The first value of `name`.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The files of field `name`, in the order sent.
  std::vector<const FormFile*> FilesOf(std::string_view name) const;
};

// The whole form of a body whose Content-Type is `contentType`. Parts without a name are
// skipped; a part with a file name is a file, any other a value.
Result<MultipartForm> ReadMultipartForm(BodyReader& body, std::string_view contentType,
                                        const MultipartOptions& opts = {});

}  // namespace hd::http

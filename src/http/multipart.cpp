/*
 * Cuts a multipart/form-data stream into parts over one sliding buffer, buf_, in which pos_ marks
 * the first unconsumed byte and clean_ the point before which no delimiter can begin. Next() steps
 * over the delimiter and parses a head; Read() then hands out content until contentSpan() meets
 * the next delimiter, which returns control to Next(). Whenever the buffer is too short to decide
 * something, fill() appends more and the step is tried again. ReadMultipartForm() drives the same
 * two calls over a whole body and shares one memory budget between values and files.
 */
#include "http/multipart.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace hd::http {

namespace {
namespace mpt {

// Serves three ends: the size of one read from the body, the consumed length from which fill()
// compacts the buffer, and the chunk size of ReadMultipartForm().
constexpr std::size_t kFill = 64u << 10;

// Gives the error the kind that IsMultipartError() tests for, so errors passed on from the body or
// the disk must not be wrapped with it.
std::unexpected<Error> invalid(std::string_view what) {
  return fail(fmt::format("multipart: {}", what), std::string(kMultipartInvalid));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A media type's value and its parameters ("form-data; name=\"a\"; filename=\"b\""); a
// backslash escapes only a quote or a backslash, so "C:\dir\f" keeps its separators.
struct Params {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  // Parameter names match without regard to case, and the first of several equal names wins.
  std::optional<std::string> get(std::string_view key) const {
    for (const auto& [k, v] : params)
      if (iequals(k, key)) return v;
    return std::nullopt;
  }
};

// Consumes `s` from the front, one parameter per turn. The result is nullopt for a missing '=', an
// empty name, an unclosed quote, or text between a closing quote and the next ';'.
std::optional<Params> parseParams(std::string_view s) {
  Params out;
  auto semi = s.find(';');
  out.value = std::string(trim(s.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  s.remove_prefix(semi + 1);
  for (;;) {
    s = trim(s);
    // Ends the list, also after a trailing ';', so "form-data;" is a value without parameters.
    if (s.empty()) break;
    auto eq = s.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key(trim(s.substr(0, eq)));
    s = trim(s.substr(eq + 1));
    std::string val;
    if (!s.empty() && s.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < s.size(); ++i) {
        char ch = s[i];
        // Within quotes, a\"b yields a"b, while the backslash in C:\dir is followed by 'd' and is
        // copied as it is.
        if (ch == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          val += s[++i];
        } else if (ch == '"') {
          closed = true;
          // Steps past the closing quote, so that remove_prefix(i) below drops the whole quoted
          // text.
          ++i;
          break;
        } else {
          val += ch;
        }
      }
      if (!closed) return std::nullopt;
      s.remove_prefix(i);
      s = trim(s);
      if (!s.empty() && s.front() != ';') return std::nullopt;
    } else {
      auto end = s.find(';');
      val = std::string(trim(s.substr(0, end)));
      // The ';' stays at the front, as it does after a quoted value, so the end of the loop
      // removes it for both branches.
      s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    }
    if (key.empty()) return std::nullopt;
    out.params.emplace_back(std::move(key), std::move(val));
    if (!s.empty() && s.front() == ';') s.remove_prefix(1);
  }
  return out;
}

// Refers to the FormFile instead of copying it, so the file must stay alive and in place while the
// reader is used. Each reader has its own offset, so several can go through one file
// independently.
class FileBodyReader final : public BodyReader {
 public:
  explicit FileBodyReader(const FormFile& f) : f_(f) {}
  Result<std::size_t> Read(char* buf, std::size_t cap) override {
    auto n = f_.ReadAt(offset_, buf, cap);
    // The offset moves by what was really read, and stays put after a failed read.
    if (n) offset_ += *n;
    return n;
  }
  std::optional<std::uint64_t> Length() const override { return f_.size; }

 private:
  const FormFile& f_;
  std::uint64_t offset_ = 0;
};

}  // namespace mpt
}  // namespace

Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto p = mpt::parseParams(contentType);
  if (!p) return mpt::invalid("malformed content type");
  if (!iequals(p->value, "multipart/form-data")) return mpt::invalid("content type is not multipart/form-data");
  auto b = p->get("boundary");
  if (!b || b->empty()) return mpt::invalid("missing boundary");
  // 70 characters is the standard's limit for a boundary. A quoted parameter could carry a line
  // break, which would make the delimiter span lines.
  if (b->size() > 70 || b->find_first_of("\r\n") != std::string::npos) return mpt::invalid("invalid boundary");
  return *b;
}

std::string BaseFileName(std::string_view name) {
  // Both separators count on every platform: "C:\dir\a.txt" and "dir/a.txt" both give "a.txt", and
  // "dir/" gives an empty name.
  auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// The body is kept by reference and must outlive the reader.
MultipartReader::MultipartReader(BodyReader& body, std::string boundary, MultipartOptions opts)
    : body_(body), delim_("\r\n--" + boundary), opts_(std::move(opts)) {
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

Status MultipartReader::fill() {
  // Consumed bytes are erased only when at least kFill of them have gathered or nothing else is
  // left, so small parts don't move the rest of the buffer each time. This shifts indexes and may
  // reallocate, so views into buf_ don't survive a call.
  if (pos_ > 0 && (pos_ >= mpt::kFill || pos_ == buf_.size())) {
    buf_.erase(0, pos_);
    // clean_ is an index into buf_ and has to shift with it.
    clean_ = clean_ > pos_ ? clean_ - pos_ : 0;
    pos_ = 0;
  }
  std::size_t had = buf_.size();
  buf_.resize(had + mpt::kFill);
  auto n = body_.Read(buf_.data() + had, mpt::kFill);
  // Cuts the space that was not filled, on failure too, so that buf_ holds received bytes only.
  buf_.resize(had + (n ? *n : 0));
  if (!n) return std::unexpected(n.error());
  if (*n == 0) eof_ = true;
  return ok();
}

// Whether the delimiter text at `i` is a delimiter: followed by "--", or by blanks and a
// line break. Otherwise it is content, as senders that pick a poor boundary expect.
// nullopt while too few bytes are buffered to tell.
std::optional<bool> MultipartReader::delimiterAt(std::size_t i) const {
  // `i` must be a full match of delim_, which keeps j within the buffer and the unsigned
  // differences below from wrapping.
  std::size_t j = i + delim_.size();
  if (buf_.size() - j >= 2 && buf_.compare(j, 2, "--") == 0) return true;
  while (j < buf_.size() && (buf_[j] == ' ' || buf_[j] == '\t')) {
    // Bounds the wait for a line break: at the 257th blank the text counts as content, where an
    // endless run would otherwise keep the buffer growing.
    if (++j - i - delim_.size() > 256) return false;
  }
  // A lone "-" or "\r" may still become "--" or "\r\n" with the next read; at the end of the body
  // it no longer can.
  if (buf_.size() - j < 2) return eof_ ? std::optional<bool>(false) : std::nullopt;
  return buf_.compare(j, 2, "\r\n") == 0;
}

std::pair<std::size_t, bool> MultipartReader::contentSpan() {
  // Resumes where the last scan stopped, so bytes already searched are not searched again while a
  // caller takes content in small pieces.
  std::size_t from = std::max(pos_, clean_);
  for (auto i = std::string_view(buf_).find(delim_, from); i != std::string_view::npos;
       i = std::string_view(buf_).find(delim_, i + 1)) {
    auto is = delimiterAt(i);
    if (is && !*is) continue;
    clean_ = i;
    // An undecided delimiter reports false: the bytes before it can be handed out, but the caller
    // has to fill before going on. clean_ stays at it, so the next call judges it again.
    return {i - pos_, is.has_value()};
  }
  // No delimiter begins before the last delim_.size() - 1 bytes: those may start one.
  clean_ = std::max(pos_, buf_.size() >= delim_.size() ? buf_.size() - delim_.size() + 1 : std::size_t{0});
  // With a 6-byte delimiter and 100 unread bytes, 95 are content and the last 5 wait for more
  // input.
  return {clean_ - pos_, false};
}

// Drops preamble bytes as they are scanned, so a long preamble does not pile up in the buffer.
Status MultipartReader::findFirstDelimiter() {
  for (;;) {
    auto [avail, found] = contentSpan();
    pos_ += avail;  // the preamble is dropped
    if (found) {
      pos_ += delim_.size();
      state_ = State::Delimiter;
      return ok();
    }
    // Checked only after a scan, so that the bytes of the last read are still searched.
    if (eof_) return mpt::invalid("no boundary line in the body");
    if (auto s = fill(); !s) return s;
  }
}

// After a delimiter: "--" ends the form; else optional blanks and a line break open a part.
Result<bool> MultipartReader::afterDelimiter() {
  while (buf_.size() - pos_ < 2) {
    if (eof_) return mpt::invalid("truncated part");
    if (auto s = fill(); !s) return std::unexpected(s.error());
  }
  if (buf_.compare(pos_, 2, "--") == 0) {
    state_ = State::End;
    // The epilogue is read and dropped, so the connection ends at the body's end.
    pos_ = buf_.size();
    while (!eof_)
      if (auto s = fill(); !s) return std::unexpected(s.error());
    return false;
  }
  for (;;) {
    while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t')) ++pos_;
    if (buf_.size() - pos_ >= 2) break;
    if (eof_) return mpt::invalid("truncated part");
    if (auto s = fill(); !s) return std::unexpected(s.error());
  }
  if (buf_.compare(pos_, 2, "\r\n") != 0) return mpt::invalid("malformed boundary line");
  pos_ += 2;
  state_ = State::Head;
  return true;
}

Status MultipartReader::readHead(PartHead& head) {
  // Callers reuse one PartHead, and a filename left from the part before would turn a value into a
  // file.
  head = PartHead{};
  std::size_t end;
  for (;;) {
    // Has to come before the search for an empty line, which would otherwise run on into the
    // content of a part without headers.
    if (buf_.size() - pos_ >= 2 && buf_.compare(pos_, 2, "\r\n") == 0) {
      end = pos_;  // a part without header lines
      break;
    }
    end = buf_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      if (end + 2 - pos_ > opts_.maxPartHeader) return mpt::invalid("part header too long");
      // Both ways out leave `end` at the line break of the empty line. For "A: b\r\n\r\n" the
      // search gives 4 and `end` becomes 6: the block is "A: b\r\n" and the content begins at 8.
      end += 2;
      break;
    }
    // Checked before each fill, so a head that never ends is refused instead of buffered without
    // bound.
    if (buf_.size() - pos_ > opts_.maxPartHeader) return mpt::invalid("part header too long");
    if (eof_) return mpt::invalid("truncated part");
    if (auto s = fill(); !s) return s;
  }
  // Each line in the block keeps its "\r\n", so the search for `eol` below always succeeds. The
  // views hold because nothing fills the buffer before they are copied.
  std::string_view block(buf_.data() + pos_, end - pos_);
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    auto colon = line.find(':');
    // A leading blank would be a folded continuation of the previous header, which is not
    // accepted; nor is an empty header name.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t')
      return mpt::invalid("malformed part header");
    head.headers.push_back({std::string(line.substr(0, colon)), std::string(mpt::trim(line.substr(colon + 1)))});
  }
  pos_ = end + 2;
  clean_ = pos_;
  if (auto cd = findHeader(head.headers, "Content-Disposition")) {
    auto p = mpt::parseParams(*cd);
    if (!p) return mpt::invalid("malformed Content-Disposition");
    if (iequals(p->value, "form-data")) {
      head.name = p->get("name").value_or("");
      // An empty filename, as browsers send for a file input left blank, stays unset, so
      // ReadMultipartForm() takes the part as a value.
      if (auto fn = p->get("filename"); fn && !fn->empty()) head.filename = BaseFileName(*fn);
    }
  }
  if (auto ct = findHeader(head.headers, "Content-Type")) head.contentType = std::string(*ct);
  state_ = State::Content;
  return ok();
}

Result<bool> MultipartReader::Next(PartHead& head) {
  // The next delimiter is found only by going through the content, so what the caller left unread
  // is read here. Read() returns 0 once it has consumed that delimiter.
  if (state_ == State::Content) {
    char scratch[16384];
    for (;;) {
      auto n = Read(scratch, sizeof scratch);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
    }
  }
  if (state_ == State::Preamble)
    if (auto s = findFirstDelimiter(); !s) return std::unexpected(s.error());
  if (state_ == State::End) return false;
  auto more = afterDelimiter();
  if (!more || !*more) return more;
  // Counts parts without a name too; with a limit of 1000, the 1001st fails before its head is
  // parsed.
  if (++parts_ > opts_.maxParts) return mpt::invalid("too many parts");
  if (auto s = readHead(head); !s) return std::unexpected(s.error());
  return true;
}

Result<std::size_t> MultipartReader::Read(char* buf, std::size_t cap) {
  // A `cap` of 0 also returns 0 without the part having ended, so callers that take 0 as the end
  // must pass a real buffer.
  if (state_ != State::Content || cap == 0) return 0;
  for (;;) {
    auto [avail, found] = contentSpan();
    // Content goes out before the delimiter is acted on, and a read may be short: 10 buffered
    // bytes with a `cap` of 4 give 4, 4, 2 and then 0.
    if (avail > 0) {
      std::size_t n = std::min(cap, avail);
      std::memcpy(buf, buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (found) {
      pos_ += delim_.size();
      state_ = State::Delimiter;
      return 0;
    }
    // No delimiter closed the part, so its content may be incomplete and is not reported as a
    // normal end.
    if (eof_) return mpt::invalid("truncated part");
    if (auto s = fill(); !s) return std::unexpected(s.error());
  }
}

std::unique_ptr<BodyReader> FormFile::Open() const { return std::make_unique<mpt::FileBodyReader>(*this); }

// The view points into the form, so it lasts only while that value exists unchanged.
std::optional<std::string_view> MultipartForm::Get(std::string_view name) const {
  for (const auto& v : values)
    if (v.name == name) return std::string_view(v.value);
  return std::nullopt;
}

// The pointers lead into `files`; growing or destroying that vector invalidates them.
std::vector<const FormFile*> MultipartForm::FilesOf(std::string_view name) const {
  std::vector<const FormFile*> out;
  for (const auto& f : files)
    if (f.field == name) out.push_back(&f);
  return out;
}

Result<MultipartForm> ReadMultipartForm(BodyReader& body, std::string_view contentType, const MultipartOptions& opts) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) return std::unexpected(boundary.error());
  MultipartReader reader(body, *boundary, opts);
  MultipartForm form;
  // Bytes of values and held files, counted by capacity: what the form really keeps.
  std::size_t inMemory = 0;
  // Moves the held files to disk so that `need` more bytes fit; false when they cannot.
  auto makeRoom = [&](std::size_t need) -> Result<bool> {
    for (auto& held : form.files) {
      if (inMemory + need <= opts.memoryLimit) break;
      // Spilling an empty file would free nothing and still cost a descriptor.
      if (!held.InMemory() || held.size == 0) continue;
      // Taken before the spill, while the buffer still has the capacity that was counted for it;
      // the minimum keeps the unsigned total from wrapping.
      inMemory -= std::min(inMemory, held.data_.capacity());
      if (auto s = held.spill(opts.tempDir); !s) return std::unexpected(s.error());
    }
    return inMemory + need <= opts.memoryLimit;
  };
  std::string chunk(mpt::kFill, '\0');
  PartHead head;
  for (;;) {
    auto more = reader.Next(head);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // The content needs no reading here, since the next call of Next() skips it.
    if (head.name.empty()) continue;
    if (!head.filename) {
      MultipartForm::Value v{std::move(head.name), {}};
      for (;;) {
        auto n = reader.Read(chunk.data(), chunk.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        // Room is made before the append, so a value may push earlier files to disk but fails once
        // they free too little.
        auto fits = makeRoom(*n);
        if (!fits) return std::unexpected(fits.error());
        if (!*fits) return mpt::invalid("form values too large");
        v.value.append(chunk.data(), *n);
        inMemory += *n;
      }
      // The value was counted by its length, so this asks for the slack of its growth to be given
      // back.
      v.value.shrink_to_fit();
      form.values.push_back(std::move(v));
      continue;
    }
    FormFile f;
    f.field = std::move(head.name);
    f.filename = std::move(*head.filename);
    f.contentType = std::move(head.contentType);
    f.headers = std::move(head.headers);
    std::size_t counted = 0;  // of inMemory: this file's buffer
    for (;;) {
      auto n = reader.Read(chunk.data(), chunk.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      std::string_view got(chunk.data(), *n);
      if (f.fd_ < 0) {
        // The buffer doubles as it grows, but only within what is left of the form's share.
        const std::size_t want = f.data_.size() + got.size();
        if (want > f.data_.capacity()) {
          // Takes this file's own buffer out of the total, because either a larger one or the disk
          // replaces it; `room` is then all that this file may use.
          inMemory -= counted;
          counted = 0;
          const std::size_t room = opts.memoryLimit - std::min(opts.memoryLimit, inMemory);
          if (want > room) {
            // Past the form's memory: this file goes to disk, with what it held so far.
            if (auto s = f.spill(opts.tempDir); !s) return std::unexpected(s.error());
          } else {
            // A fresh buffer: growing the old one in place may double past `room`.
            std::string grown;
            // With a limit of 1024 KiB, 600 held by others and this file's 256 full, `room` is
            // 424. A 64 KiB chunk wants 320, doubling asks for 512, and 424 is reserved.
            grown.reserve(std::min(std::max(want, 2 * f.data_.capacity()), room));
            grown.append(f.data_);
            f.data_.swap(grown);
            // The capacity may exceed what was reserved, so the real figure is counted.
            counted = f.data_.capacity();
            inMemory += counted;
          }
        }
      }
      // Room is made above: an in-memory file appends within its buffer.
      if (auto s = f.Append(got, SIZE_MAX, opts.tempDir); !s) return std::unexpected(s.error());
    }
    form.files.push_back(std::move(f));
  }
  return form;
}

}  // namespace hd::http

/*
 * Builds the JSON answers handlers send, and reads the ids and page parameters they take. Success
 * and Failure go through Envelope as a tree, while the SuccessText functions and SuccessListStream
 * write the same keys by hand around ready JSON text, so a change to the envelope has to be made
 * in those places too. SuccessListStream gathers items in a buffer, and end() sends one whole
 * answer or closes a chunked one, depending on whether flush() has run.
 */
#include "http/envelope.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/json_text.hpp"
#include "http/context.hpp"

namespace hd::http {

boost::json::object Envelope(boost::json::value data, std::optional<std::string_view> error, std::string_view message) {
  boost::json::object o;
  o.reserve(3);
  o.emplace("data", std::move(data));
  // Only nullopt gives null; an engaged but empty text is still written as a string.
  if (error) o.emplace("error", *error);
  else o.emplace("error", nullptr);
  o.emplace("message", message);
  return o;
}

void Success(Context& c, int status, boost::json::value data, std::string_view message) {
  c.JSON(status, Envelope(std::move(data), std::nullopt, message));
}

std::string SuccessTextHead(std::size_t reserve) {
  std::string out;
  // The 64 extra bytes cover the fixed text, 8 bytes of head and 25 of tail, and leave 31 for the
  // quoted message.
  out.reserve(reserve + 64);
  out = "{\"data\":";
  return out;
}

// The text must be the head followed by exactly one complete JSON value; nothing here checks that.
void SuccessText(Context& c, int status, std::string text, std::string_view message) {
  text += SuccessTextTail(message);
  c.Data(status, kSuccessTextType, std::move(text));
}

std::string SuccessTextTail(std::string_view message) {
  std::string tail = ",\"error\":null,\"message\":";
  hd::json::appendQuoted(tail, message);
  tail += '}';
  return tail;
}

SuccessListStream::SuccessListStream(Context& c, int status, std::size_t chunk)
    : c_(c), status_(status), chunk_(chunk) {}

bool SuccessListStream::item(std::string_view json) {
  if (!first_) buf_ += ',';
  first_ = false;
  buf_ += json;
  // The size is tested after the append, so a write can exceed chunk_: 65000 bytes held plus a
  // comma and a 2000-byte item go out as 67001. Below chunk_ nothing is sent, so true does not
  // prove the client is still there.
  return buf_.size() < chunk_ || flush();
}

bool SuccessListStream::flush() {
  if (!started_) {
    // Set before Stream(), so a failed start still counts as started and end() does not try a
    // second, whole answer.
    started_ = true;
    if (!c_.Stream(status_, "application/json; charset=utf-8")) return false;
  }
  if (buf_.empty()) return true;
  largest_ = std::max(largest_, buf_.size());
  bool ok = c_.Write(buf_);
  // Cleared even when the write failed, so the same bytes are never sent twice.
  buf_.clear();
  return ok;
}

bool SuccessListStream::end(std::string_view message) {
  // With no items the buffer still holds the opening bracket from construction, so this gives an
  // empty array.
  buf_ += "],\"error\":null,\"message\":";
  hd::json::appendQuoted(buf_, message);
  buf_ += '}';
  // One earlier flush(), even of a short list, rules this branch out. largestWrite() stays 0 here
  // because only flush() updates it.
  if (!started_) {
    // Short enough to go whole: the answer as Success sends it, with its length.
    c_.Data(status_, "application/json; charset=utf-8", std::move(buf_));
    return true;
  }
  return flush() && c_.EndStream();
}

void SuccessListStream::abandon() {
  if (started_) c_.abandonStream();
}

void Failure(Context& c, int status, std::string_view error, std::string_view message) {
  c.JSON(status, Envelope(nullptr, error, message));
}

void Busy(Context& c) {
  c.Header("Retry-After", "1");
  Failure(c, 409, kBusyError, kBusyMessage);
}

std::optional<std::uint64_t> parseIDParam(Context& c, std::string_view name) {
  auto text = c.Param(name);
  std::uint64_t id = 0;
  // Signs and blanks stop here, so overflow is what from_chars can still refuse:
  // 18446744073709551616 is one too large. "007" passes as 7.
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && ptr == text.data() + text.size()) return id;
  }
  Failure(c, 400, "invalid id", "ID must be a positive integer");
  return std::nullopt;
}

std::int64_t parseIntParam(std::string_view text, std::int64_t def) {
  if (text.empty()) return def;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes '-' but not '+'
  // Without the second test "+-5" would lose its plus and be read as -5.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return def;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // "12abc" parses as 12 but stops at the "a", so the end check turns it into def.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return def;
  return v;
}

std::int64_t PaginationParams::Offset() const {
  if (Page <= 1 || PerPage <= 0) return 0;
  // Dividing first avoids the overflow it tests for. Page 3 with 25 per page passes and gives 2 *
  // 25 = 50.
  if (Page - 1 > std::numeric_limits<std::int64_t>::max() / PerPage) return std::numeric_limits<std::int64_t>::max();
  return (Page - 1) * PerPage;
}

PaginationParams ParsePagination(const Context& c) {
  PaginationParams p;
  p.Page = parseIntParam(c.Query("page"), 1);
  p.PerPage = parseIntParam(c.Query("per_page"), 25);
  if (auto order = c.GetQuery("order")) p.Order = *order;
  // The match is case-sensitive, so "DESC" becomes "asc".
  if (p.Order != "asc" && p.Order != "desc") p.Order = "asc";
  p.Search = c.Query("search");
  p.Sort = c.Query("sort");
  // parseIntParam lets zero and negative numbers through, so they are replaced here: per_page=0
  // becomes 25, while 1000 is cut to 200.
  if (p.Page <= 0) p.Page = 1;
  if (p.PerPage <= 0) p.PerPage = 25;
  if (p.PerPage > 200) p.PerPage = 200;
  return p;
}

std::int64_t TotalPages(std::int64_t total, std::int64_t perPage) {
  if (perPage <= 0 || total <= 0) return 0;
  // 51 rows at 25 per page give 2 full pages and 1 for the remainder. Adding perPage - 1 before
  // dividing could overflow.
  return total / perPage + (total % perPage != 0 ? 1 : 0);
}

PaginatedResponse MakePaginatedResponse(boost::json::value data, std::int64_t total, const PaginationParams& p) {
  return PaginatedResponse{std::move(data), total, p.Page, p.PerPage, TotalPages(total, p.PerPage)};
}

// The copy is a temporary, so this picks the && overload and does not call itself.
boost::json::object PaginatedResponse::ToJSON() const& { return PaginatedResponse(*this).ToJSON(); }

boost::json::object PaginatedResponse::ToJSON() && {
  boost::json::object o;
  o.reserve(5);
  o.emplace("data", std::move(Data));
  o.emplace("total", Total);
  o.emplace("page", Page);
  o.emplace("per_page", PerPage);
  o.emplace("total_pages", TotalPages);
  return o;
}

}  // namespace hd::http

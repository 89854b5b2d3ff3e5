// The response envelope and the small request helpers every handler shares.
//
// Envelope: {"data", "error", "message"}; on success "error" is null, on failure "data"
// is null (a few answers put data beside an error: build those with Envelope()).
//   Success(c, 200, data, "OK");
//   Failure(c, 404, "not found", "Seite nicht gefunden");
//   c.AbortWithStatusJSON(401, Envelope(nullptr, "missing authorization header", "..."));
//
// Path ids: `auto id = parseIDParam(c, "id"); if (!id) return;` — on a value that is not
// an unsigned 64-bit decimal it has already answered 400 "invalid id".
//
// Lists: `auto p = ParsePagination(c);` then LIMIT p.PerPage OFFSET p.Offset(), and answer
// Success(c, 200, MakePaginatedResponse(items, total, p).ToJSON(), "OK").
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace hd::http {

class Context;

boost::json::object Envelope(boost::json::value data, std::optional<std::string_view> error, std::string_view message);
void Success(Context& c, int status, boost::json::value data, std::string_view message);
void Failure(Context& c, int status, std::string_view error, std::string_view message);
// 409 "busy" with Retry-After: a name or place another request is creating right now.
void Busy(Context& c);

// Success for "data" written straight to JSON text (long lists; e.g. db::appendJSON), the
// same bytes as Success with the tree:
//   std::string out = SuccessTextHead(); db::appendJSON(out, rows); SuccessText(c, 200, std::move(out), "OK");
std::string SuccessTextHead(std::size_t reserve = 0);
void SuccessText(Context& c, int status, std::string text, std::string_view message);
// For a text laid out apart (SpooledBytes, sent with Context::Data): what SuccessText puts
// after the data, and the answer's type.
std::string SuccessTextTail(std::string_view message);
inline constexpr std::string_view kSuccessTextType = "application/json; charset=utf-8";

// Success whose "data" list is too long to hold: written to the client in chunks as its
// items are read (each item's JSON text), the same bytes as Success with the whole array.
// Nothing is sent before the first flush, so a failure found before it still answers
// normally; a failure after it calls abandon() (the client sees a truncated answer).
//   http::SuccessListStream out(c);
//   for each batch: for each row: out.item(text);   if (!out.flush()) return;
//   out.end("OK");
class SuccessListStream {
 public:
  explicit SuccessListStream(Context& c, int status = 200, std::size_t chunk = 64 * 1024);
  // Appends an item; writes the buffer once it holds `chunk` bytes. False once the client
  // is gone.
  bool item(std::string_view json);
  // Writes what the buffer holds (also the head, on the first call).
  bool flush();
  bool end(std::string_view message);
  void abandon();
  bool started() const { return started_; }
  // The longest write so far, in bytes (what the stream held at once).
  std::size_t largestWrite() const { return largest_; }

 private:
  Context& c_;
  int status_;
  std::size_t chunk_;
  std::string buf_ = "{\"data\":[";
  bool first_ = true, started_ = false;
  std::size_t largest_ = 0;
};

// Reads path parameter `name` as an unsigned decimal id (0 accepted). On failure answers
// 400 {"data": null, "error": "invalid id", "message": "ID must be a positive integer"}
// without aborting the chain, and returns nullopt.
std::optional<std::uint64_t> parseIDParam(Context& c, std::string_view name);

// A decimal integer with an optional sign; `def` for empty text, anything else, or a
// value outside 64 bits.
std::int64_t parseIntParam(std::string_view text, std::int64_t def);

struct PaginationParams {
  std::int64_t Page = 1;      // at least 1
  std::int64_t PerPage = 25;  // 1 to 200
  std::string Search;
  std::string Sort;
  std::string Order = "asc";  // "asc" or "desc"

  // (Page - 1) * PerPage; saturates, so an absurd page gives an empty page, never an
  // overflowed offset.
  std::int64_t Offset() const;
};

PaginationParams ParsePagination(const Context& c);

struct PaginatedResponse {
  boost::json::value Data;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PerPage = 0;
  std::int64_t TotalPages = 0;

  // {"data", "total", "page", "per_page", "total_pages"} in this order. A temporary gives its
  // data away instead of copying a page of objects.
  boost::json::object ToJSON() const&;
  boost::json::object ToJSON() &&;
};

// Total divided by per page, rounded up; 0 when per page is 0 or less.
std::int64_t TotalPages(std::int64_t total, std::int64_t perPage);
PaginatedResponse MakePaginatedResponse(boost::json::value data, std::int64_t total, const PaginationParams& p);

}  // namespace hd::http

// How much of an agent's answer the server reads: whatever an agent sends, a call holds at
// most its operation's bound in memory.
//
// - An error answer (status 300 and above) is read up to kErrorBodyRead; at most
//   kErrorExcerpt of it goes on into the call's error text, and so into API answers and log
//   lines (`errorExcerpt`). The unread rest is not waited for: the connection is closed.
// - A success answer that is read whole (a JSON envelope, a screenshot, a report) is bounded
//   by its operation (`answerLimit`); past the bound the call fails with kind
//   kAnswerTooLarge, which the routes answer 502 like any failed agent call. Streamed
//   downloads read through Response::read are the caller's to bound.
// - The parse of a JSON answer counts what it allocates (its values and the parser's own
//   stack) against `parseMemoryLimit` of the answer's bound: an answer of many small
//   values costs several times its bytes once parsed, so the bytes alone do not bound
//   the memory. Past it the call fails with kAnswerTooLarge as well.
// - All parses together, and the values they made while those live, share one process-wide
//   budget (`kParseMemoryBudget`), whatever the number of calls: a parse's first
//   parseMemoryLimit(kSmallAnswer) bytes are its own, what it takes past them comes out of
//   the budget. A parse that finds the budget spent fails with kAnswerTooLarge (502, as an
//   answer past its bound: the call was sent and answered, so a create's undo still runs; a
//   503 would tell the caller that nothing was sent). An answer under kSmallAnswer is never
//   refused for what others hold.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace hd::agent {

class Response;

inline constexpr std::size_t kErrorBodyRead = 64 * 1024;
inline constexpr std::size_t kErrorExcerpt = 1024;
// A status, a record or a list of a few thousand entries.
inline constexpr std::size_t kDefaultAnswerLimit = 8u << 20;
// File contents (up to the 10 MiB request bodies they were written with, escaped), directory
// listings, log tails of 2000 lines, screenshots and statistics reports.
inline constexpr std::size_t kContentAnswerLimit = 16u << 20;

inline constexpr std::string_view kAnswerTooLarge = "agent answer too large";

// What parses of agent answers may take together past their own first bytes.
inline constexpr std::size_t kParseMemoryBudget = 64u << 20;
// An answer of at most this many bytes parses within its own allowance.
inline constexpr std::size_t kSmallAnswer = 1u << 20;

// The bound of a success answer to `method` `path` (as sent, query included).
std::size_t answerLimit(std::string_view method, std::string_view path);

// The start of an error answer's body: at most kErrorBodyRead bytes read, at most
// kErrorExcerpt passed on, cut at a character boundary and marked " …" when cut. A read
// failure ends it with what arrived.
std::string errorExcerpt(Response& r);

// The whole body, or kAnswerTooLarge once it exceeds `limit` bytes.
Result<std::string> readBounded(Response& r, std::size_t limit);

// The error of an answer past its bound.
Error answerTooLarge(std::size_t limit);

// What the parse of an answer of at most `limit` bytes may allocate: room for a text of
// that size three times over (a long string is gathered on the parser's stack, which grows
// by doubling, then copied into its value).
inline constexpr std::size_t parseMemoryLimit(std::size_t limit) { return 3 * limit; }

// The process-wide budget (kParseMemoryBudget unless a test set another) and what parses
// and their live values take of it now.
std::size_t parseMemoryBudget();
void setParseMemoryBudget(std::size_t bytes);
std::size_t parseMemoryShared();

// Pulls the text (`read` fills a buffer, 0 at its end).
using TextReader = std::function<Result<std::size_t>(char*, std::size_t)>;

// One JSON value (up to depth 256) of at most `limit` bytes of text, its parse allocating
// at most `memoryLimit` bytes (the value keeps its memory counted while it lives); bytes
// after the value are not read. kAnswerTooLarge past either bound.
Result<boost::json::value> parseBounded(const TextReader& read, std::size_t limit,
                                        std::size_t memoryLimit);
Result<boost::json::value> parseBounded(std::string_view text, std::size_t limit);

}  // namespace hd::agent

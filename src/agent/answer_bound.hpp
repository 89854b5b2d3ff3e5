// How much of an agent's answer the server reads: whatever an agent sends, a call holds at
// most its operation's bound in memory.
//
// - An error answer (status 300 and above) is read up to kErrorBodyRead; at most
//   kErrorExcerpt of it goes on into the call's error text, and so into API answers and log
//   lines (`errorExcerpt`). The unread rest is not waited for: the connection is closed.
// - A success answer that is read whole (a JSON envelope, a screenshot, a report) is bounded
//   by its operation (`answerLimit`); past the bound the call fails with kind
//   kAnswerTooLarge, which the routes answer 502 like any failed agent call. Streamed
//   downloads read through Response::read are the caller's to bound (file and log
//   downloads pass each chunk on to the client, database exports to a file: none holds
//   more than a chunk).
// - The parse of a JSON answer counts what it allocates (its values and the parser's own
//   stack) against `parseMemoryLimit` of the answer's bound: an answer of many small
//   values costs several times its bytes once parsed, so the bytes alone do not bound
//   the memory. Past it the call fails with kAnswerTooLarge as well.
// - An answer held whole as bytes (`AnswerBytes`: a screenshot, a report) keeps its first
//   parseMemoryLimit(kSmallAnswer) bytes in memory and past them all of it in a private
//   temporary file in the spool's directory (`answerSpool`), counted in the disk that
//   spooled request bodies share; the server writes it to the client from that file. Such
//   an answer takes nothing from the parses' budget, however slowly it arrives or its client
//   reads. Past the disk's share it fails with kAnswerTooLarge.
// - All parses together and the values they made while those live share one process-wide
//   budget (`kParseMemoryBudget`), whatever the number of calls: an answer's first parseMemoryLimit(kSmallAnswer) bytes are its own,
//   what it takes past them comes out of the budget (`AnswerMemory`). An answer that finds
//   the budget spent fails with kAnswerTooLarge (502, as an answer past its bound: the call
//   was sent and answered, so a create's undo still runs; a 503 would tell the caller that
//   nothing was sent). An answer under kSmallAnswer is never refused for what others hold.
// - An answer being read as it arrives (parsed, or held whole as bytes) is listed with its
//   call (`AnswerSource`) while the read lasts (`AnswerReading`). A server that sends most of
//   a huge answer and then stalls would hold its part of the budget until the call's time
//   limit, and a few such calls would spend it for every other server's customers. So a read
//   whose answer is arriving (its server not slow, its last bytes within
//   `ServerLimits::slowAfter`) that finds the budget spent cuts stalled reads, the newest
//   first and only as many as free what it needs now: those of a slow server (ServerBound's
//   rule) or without a byte for slowAfter. A cut read's token fires, it fails as a call that
//   timed out, and its memory goes back before the read that cut it takes its part. Stalled
//   reads of all servers together thus hold at most what arriving answers leave. Values
//   already parsed and bytes already read whole are not cut, nor anything when the stalled
//   reads together would not free enough: the read then fails as before.
// - Steady senders do not hold it for everyone either. A read is counted to its call's caller
//   (the request's: middleware::CallerLimit's user, a reseller's customers and the reseller
//   their family together, or its address; none for the server's own work, which counts as
//   one caller), with the values it made while they live. An arriving
//   answer that finds the budget spent and no stalled reads to cut cuts reads of the caller
//   holding the most of it, if that is not its own: that caller's newest reads in progress
//   (never its oldest, so a lone reader may still use the whole budget), only as many as
//   free what is needed, each only while that caller still holds more than the cutting
//   caller (who holds the least is never cut for one holding more). Cut reads fail like stalled
//   ones, told as cut for another caller. Where that frees too little (the caller holding the
//   most has one read; a few callers each hold one), the answer of a caller that holds less
//   than another waits for memory given back, up to `answerMemoryWait()` and while its call
//   stands; the waiting reads are served by their caller holding the least, and other takes
//   leave what the first of them needs. A caller's own further read while its reads hold the
//   budget is refused at once as before: it holds the most.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/spooled_bytes.hpp"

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

// The error of an answer past its bound.
Error answerTooLarge(std::size_t limit);

// What the parse of an answer of at most `limit` bytes may allocate: room for a text of
// that size three times over (a long string is gathered on the parser's stack, which grows
// by doubling, then copied into its value).
inline constexpr std::size_t parseMemoryLimit(std::size_t limit) { return 3 * limit; }

// The process-wide budget (kParseMemoryBudget unless a test set another) and what answers
// (parses, their live values, bytes held whole) take of it now.
std::size_t parseMemoryBudget();
void setParseMemoryBudget(std::size_t bytes);
std::size_t parseMemoryShared();
// How long an answer of a caller holding less than another waits for the budget's memory
// (tests set another), and how many wait now.
inline constexpr std::chrono::milliseconds kAnswerMemoryWait{2'000};
std::chrono::milliseconds answerMemoryWait();
void setAnswerMemoryWait(std::chrono::milliseconds wait);
std::size_t answersWaitingForMemory();

// The call an answer comes from, for cutting its read when it stalls.
struct AnswerSource {
  CancelToken cancel;                // the call's own token: fired to cut the read
  std::function<bool()> serverSlow;  // whether its server is slow now; none: never
  std::string server;                // names the server in the cut read's error
  std::string caller;                // whom the call runs for (RequestScope::currentCaller)
};

struct AnswerRead;

// Memory one answer holds: its first parseMemoryLimit(kSmallAnswer) bytes its own, the rest
// taken from the shared budget while held and given back when given up or destroyed. One
// owner at a time.
class AnswerMemory {
 public:
  // `own`: how much of what it holds stays outside the budget.
  explicit AnswerMemory(std::size_t own = parseMemoryLimit(kSmallAnswer)) : own_(own) {}
  AnswerMemory(AnswerMemory&& o) noexcept
      : own_(o.own_), held_(std::exchange(o.held_, 0)), read_(std::move(o.read_)) {}
  AnswerMemory& operator=(AnswerMemory&& o) noexcept;
  AnswerMemory(const AnswerMemory&) = delete;
  AnswerMemory& operator=(const AnswerMemory&) = delete;
  ~AnswerMemory() { release(held_); }

  // `bytes` more held; false, with nothing taken, when the budget cannot give its part.
  bool take(std::size_t bytes);
  // `bytes` no longer held (at most what is).
  void release(std::size_t bytes);
  std::size_t held() const { return held_; }
  std::size_t own() const { return own_; }
  // Held for a read in progress (AnswerReading): listed with what it holds of the budget,
  // and a take that finds the budget spent may cut stalled reads for it.
  void readBy(std::shared_ptr<AnswerRead> read);

 private:
  std::size_t shared(std::size_t held) const { return held > own_ ? held - own_ : 0; }
  void noteShared() const;

  std::size_t own_;
  std::size_t held_ = 0;
  std::shared_ptr<AnswerRead> read_;
};

// A read of an answer in progress, listed from here to its end (unlisted after: what it
// made and is kept is not cut). Without a source it is never listed nor cut.
class AnswerReading {
 public:
  explicit AnswerReading(const AnswerSource* source);
  ~AnswerReading();
  AnswerReading(const AnswerReading&) = delete;
  AnswerReading& operator=(const AnswerReading&) = delete;

  // Bytes of the answer arrived now.
  void arrived();
  // A parse that needs more found the budget spent and cut this read (its token fired).
  bool cut() const;
  // What a cut read fails with: as a call that timed out (a stalled one), or told as cut for
  // another caller's answer.
  Error cutError() const;
  // For the memory the read holds (AnswerMemory::readBy); none without a source.
  const std::shared_ptr<AnswerRead>& read() const { return read_; }

 private:
  std::shared_ptr<AnswerRead> read_;
};

// Where answers held as bytes keep what passes their memory part (the server's spool, set
// at start; by default TMPDIR with half its free space).
std::shared_ptr<SpoolDisk> answerSpool();
void setAnswerSpool(std::shared_ptr<SpoolDisk> disk);

// An answer's bytes held whole: at most its own part in memory, the rest with it in a file
// of the answer spool.
class AnswerBytes {
 public:
  AnswerBytes() : bytes_(answerSpool(), parseMemoryLimit(kSmallAnswer)) {}
  // Bytes made from `answer` (its text escaped as an answer of the server's own) and held
  // beside it: the two share its own memory part.
  static AnswerBytes besides(const AnswerBytes& answer) {
    const std::size_t own = answer.bytes_.memoryPart(), used = answer.bytes_.memoryHeld();
    return AnswerBytes(SpooledBytes(answerSpool(), own - std::min(own, used)));
  }
  // Appends; kAnswerTooLarge, with nothing appended, when the spool's disk cannot take it.
  Status append(std::string_view bytes);
  std::size_t size() const { return static_cast<std::size_t>(bytes_.size()); }
  bool inFile() const { return bytes_.inFile(); }
  // The bytes handed to `sink` in chunks, in order; stops when it returns false.
  Status copyTo(const std::function<bool(std::string_view)>& sink) const { return bytes_.copyTo(sink); }
  // The bytes handed on to an answer of the server's own (Context::Data), which writes them
  // from their file. This is empty after.
  SpooledBytes handOn() { return std::exchange(bytes_, SpooledBytes()); }

 private:
  explicit AnswerBytes(SpooledBytes bytes) : bytes_(std::move(bytes)) {}

  SpooledBytes bytes_;
};

// The whole body, or kAnswerTooLarge once it exceeds `limit` bytes or finds the spool's disk
// spent.
Result<AnswerBytes> readBounded(Response& r, std::size_t limit);

// Pulls the text (`read` fills a buffer, 0 at its end).
using TextReader = std::function<Result<std::size_t>(char*, std::size_t)>;

// One JSON value (up to depth 256) of at most `limit` bytes of text, its parse allocating
// at most `memoryLimit` bytes (the value keeps its memory counted while it lives); bytes
// after the value are not read. kAnswerTooLarge past either bound. With a `source` the
// parse is listed while it reads, so it may cut stalled reads or be cut (see the top).
Result<boost::json::value> parseBounded(const TextReader& read, std::size_t limit,
                                        std::size_t memoryLimit, const AnswerSource* source = nullptr);
// An agent's answer parsed as it arrives, listed with its call.
Result<boost::json::value> parseAnswer(Response& r, std::size_t limit, std::size_t memoryLimit);
Result<boost::json::value> parseBounded(std::string_view text, std::size_t limit);

}  // namespace hd::agent

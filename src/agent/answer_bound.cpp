#include "agent/answer_bound.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <boost/json/memory_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/server_bound.hpp"
#include "core/clock.hpp"

namespace hd::agent {

// What one caller's answers hold of the budget: its reads in progress and the values they
// made while those live.
struct AnswerCaller {
  std::atomic<std::size_t> shared{0};
  ~AnswerCaller() { assert(shared == 0 && "an answer's memory of the budget was not given back"); }
};

// A read in progress, as the list of them sees it.
struct AnswerRead {
  AnswerSource source;
  std::shared_ptr<AnswerCaller> caller;   // whose answers it counts with
  std::uint64_t seq;                      // the newest is cut first
  std::atomic<TimePoint::rep> lastBytes;  // when its last bytes arrived
  std::atomic<std::size_t> shared{0};     // what it holds of the budget
  std::atomic<bool> cut{false};
  bool forCaller = false;  // cut for another caller's answer, not for stalling
  bool listed = false;     // under the list's lock

  AnswerRead(const AnswerSource& s, std::shared_ptr<AnswerCaller> c, std::uint64_t n)
      : source(s), caller(std::move(c)), seq(n), lastBytes(hd::now().time_since_epoch().count()) {}
  TimePoint lastBytesAt() const { return TimePoint(TimePoint::duration(lastBytes.load())); }
};

namespace {

// Operations whose answers carry contents rather than records.
constexpr std::string_view kContentPrefixes[] = {"/api/v1/filemanager/read", "/api/v1/filemanager/list",
                                                 "/api/v1/logs/",            "/api/v1/system/logs",
                                                 "/api/v1/stats/",           "/api/v1/sites/"};

bool contentAnswer(std::string_view path) {
  path = path.substr(0, path.find('?'));
  for (auto p : kContentPrefixes) {
    if (!path.starts_with(p)) continue;
    // Of a site's routes only its screenshot.
    if (p == "/api/v1/sites/") return path.ends_with("/screenshot");
    return true;
  }
  return false;
}

// The longest start of `s` of at most `n` bytes that ends on a UTF-8 character boundary.
std::string_view utf8Prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Allocations of one parse, counted against its bound; past it the parse is given up.
struct ParseMemoryExceeded : std::bad_alloc {};
// The process-wide budget spent by other answers.
struct ParseBudgetSpent : std::bad_alloc {};

std::atomic<std::size_t> gParseBudget{kParseMemoryBudget};
std::atomic<std::size_t> gParseShared{0};
std::atomic<std::chrono::milliseconds::rep> gMemoryWait{kAnswerMemoryWait.count()};
std::atomic<std::size_t> gWaiting{0};  // reads waiting for memory (awaitMemory)

Error answersBudgetSpent() {
  return Error(fmt::format("answer past the {} bytes all agent answers share", gParseBudget.load()),
               std::string(kAnswerTooLarge));
}

// The reads of answers in progress (AnswerReading).
struct ReadList {
  std::mutex mu;
  std::condition_variable cv;  // a read unlisted
  std::vector<std::shared_ptr<AnswerRead>> reads;
  std::uint64_t seq = 0;
  // Reads waiting for memory, with what each needs (awaitMemory).
  std::vector<std::pair<const AnswerRead*, std::size_t>> waiting;
  // Callers by key while any of their answers holds memory; gone ones swept now and then.
  std::unordered_map<std::string, std::weak_ptr<AnswerCaller>> callers;
  std::size_t sweepAt = 64;
};

ReadList& readList() {
  static ReadList l;
  return l;
}

// The caller named `key`, one for all its answers (under l.mu).
std::shared_ptr<AnswerCaller> answerCallerOf(ReadList& l, const std::string& key) {
  auto& slot = l.callers[key];
  if (auto c = slot.lock()) return c;
  auto c = std::make_shared<AnswerCaller>();
  slot = c;
  if (l.callers.size() >= l.sweepAt) {
    std::erase_if(l.callers, [](const auto& e) { return e.second.expired(); });
    l.sweepAt = 2 * l.callers.size() + 64;
  }
  return c;
}

// For `self`, which needs `more` with `freed` free: the newest reads in progress of the
// caller holding the most of the budget, as many as free enough, never that caller's oldest
// and each only while that caller still holds more than self's. None when that caller is
// self's, or its reads would not free enough so (under l.mu).
std::vector<std::shared_ptr<AnswerRead>> readsOfTheMost(const ReadList& l, const AnswerRead& self, std::size_t more,
                                                        std::size_t freed) {
  std::unordered_map<const AnswerCaller*, std::vector<std::shared_ptr<AnswerRead>>> byCaller;
  for (const auto& r : l.reads)
    if (!r->cut) byCaller[r->caller.get()].push_back(r);
  const AnswerCaller* top = nullptr;
  std::size_t topHolds = 0;
  for (const auto& [c, reads] : byCaller)
    if (const std::size_t h = c->shared.load(); !top || h > topHolds) top = c, topHolds = h;
  const std::size_t mine = self.caller->shared.load();
  if (top == self.caller.get() || mine >= topHolds) return {};
  auto reads = byCaller[top];
  std::ranges::sort(reads, [](const auto& a, const auto& b) { return a->seq > b->seq; });
  reads.pop_back();  // its oldest stays
  std::vector<std::shared_ptr<AnswerRead>> cut;
  std::size_t left = topHolds;
  for (const auto& r : reads) {
    if (freed >= more) break;
    const std::size_t part = r->shared.load();
    if (part == 0) continue;
    if (left <= mine) break;  // it no longer holds the most
    left -= std::min(left, part);
    freed += part;
    cut.push_back(r);
  }
  if (freed < more) return {};
  return cut;
}

// The waiting read served first: of the caller holding the least, then the oldest; with what
// it needs. Null when none waits (under l.mu).
std::pair<const AnswerRead*, std::size_t> firstWaiting(const ReadList& l) {
  std::pair<const AnswerRead*, std::size_t> first{nullptr, 0};
  for (const auto& w : l.waiting) {
    if (!first.first) {
      first = w;
      continue;
    }
    const std::size_t a = w.first->caller->shared.load(), b = first.first->caller->shared.load();
    if (a < b || (a == b && w.first->seq < first.first->seq)) first = w;
  }
  return first;
}

// What a take for `self` (none: values, not a read) leaves free for the first waiting read:
// what it needs, unless self is that read or of a caller holding no more than its caller.
std::size_t keptForWaiting(const AnswerRead* self) {
  auto& l = readList();
  std::lock_guard lk(l.mu);
  const auto [first, needs] = firstWaiting(l);
  if (!first || first == self) return 0;
  if (self && self->caller->shared.load() <= first->caller->shared.load()) return 0;
  return needs;
}

// `more` bytes of the budget taken for `self`, or false with nothing taken.
bool takeShared(std::size_t more, const AnswerRead* self) {
  const std::size_t budget = gParseBudget.load();
  const std::size_t kept = gWaiting.load() > 0 ? keptForWaiting(self) : 0;
  std::size_t cur = gParseShared.load();
  do {
    if (cur > budget || more > budget - cur || kept > budget - cur - more) return false;
  } while (!gParseShared.compare_exchange_weak(cur, cur + more));
  return true;
}

// For `self`, a read whose answer is arriving that found the budget spent and nothing to cut:
// while another caller holds more of it than self's, waits, up to answerMemoryWait() and
// while its call stands, for memory that others give back, the reads waiting served by their
// caller holding the least (takes of others leave what the first needs: takeShared). True
// when it may take again.
bool awaitMemory(AnswerRead& self, std::size_t more) {
  const ServerLimits limits = serverLimits();
  auto& l = readList();
  std::unique_lock lk(l.mu);
  if (!self.listed || self.cut || self.source.cancel.cancelled() ||
      hd::now() - self.lastBytesAt() >= limits.slowAfter || (self.source.serverSlow && self.source.serverSlow()))
    return false;
  const std::size_t mine = self.caller->shared.load();
  if (std::ranges::none_of(l.reads, [&](const auto& r) {
        return r->caller != self.caller && !r->cut && r->caller->shared.load() > mine;
      }))
    return false;
  auto freeNow = [] {
    const std::size_t budget = gParseBudget.load(), shared = gParseShared.load();
    return shared < budget ? budget - shared : 0;
  };
  l.waiting.emplace_back(&self, more);
  ++gWaiting;
  const auto deadline = std::chrono::steady_clock::now() + answerMemoryWait();
  bool mayTake = false;
  for (;;) {
    if (self.cut || self.source.cancel.cancelled()) break;
    if (firstWaiting(l).first == &self && freeNow() >= more) {
      mayTake = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Memory given back wakes it; the token only by the poll.
    l.cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  std::erase(l.waiting, std::pair<const AnswerRead*, std::size_t>(&self, more));
  --gWaiting;
  l.cv.notify_all();  // the next waiting read may be first now
  return mayTake;
}

// For `self`, a read whose answer is arriving, that needs `more` bytes of the spent budget:
// cuts stalled reads, the newest first, as many as free what it needs together with the
// budget's free rest, or failing that the newest reads of the caller holding the most
// (readsOfTheMost), and waits until their parses have ended and given their memory back.
// True when the caller may take again (another may have been quicker); false when nothing
// can be cut for it: it is not arriving itself, or neither would free enough.
// Takes the servers' budget lock under this list's lock (a server's slowness), never the
// other way round.
bool reclaimFor(AnswerRead& self, std::size_t more) {
  const ServerLimits limits = serverLimits();
  auto& l = readList();
  std::unique_lock lk(l.mu);
  const TimePoint now = hd::now();
  auto stalled = [&](const AnswerRead& r) {
    return now - r.lastBytesAt() >= limits.slowAfter || (r.source.serverSlow && r.source.serverSlow());
  };
  // A read whose call has ended (its client gone) cuts no one for memory it will not use.
  if (!self.listed || self.cut || self.source.cancel.cancelled() || stalled(self)) return false;
  auto freeNow = [] {
    const std::size_t budget = gParseBudget.load(), shared = gParseShared.load();
    return shared < budget ? budget - shared : 0;
  };
  std::size_t freed = freeNow();
  if (freed >= more) return true;
  std::vector<std::shared_ptr<AnswerRead>> candidates;
  for (const auto& r : l.reads)
    if (r.get() != &self && !r->cut && r->shared > 0 && stalled(*r)) candidates.push_back(r);
  std::ranges::sort(candidates, [](const auto& a, const auto& b) { return a->seq > b->seq; });
  std::vector<std::shared_ptr<AnswerRead>> cut;
  for (const auto& r : candidates) {
    if (freed >= more) break;
    cut.push_back(r);
    freed += r->shared;
  }
  bool forCaller = false;
  if (freed < more) {
    cut = readsOfTheMost(l, self, more, freeNow());
    if (cut.empty()) return false;
    forCaller = true;
  }
  for (const auto& r : cut) {
    r->forCaller = forCaller;
    r->cut = true;
  }
  l.cv.notify_all();  // a cut read waiting here itself gives up
  // Their tokens wake their transfers; fired outside this list's lock (core/cancel.hpp's rule),
  // their parses end on their own threads.
  lk.unlock();
  for (const auto& r : cut) r->source.cancel.cancel();
  lk.lock();
  auto gone = [&] { return std::ranges::none_of(cut, [](const auto& r) { return r->listed; }); };
  // A cut read's transfer wakes at once; the bound only keeps a reader that ignores its
  // token from holding this parse.
  const auto deadline = std::chrono::steady_clock::now() + limits.slowAfter;
  while (!gone() && !self.cut && !self.source.cancel.cancelled() && std::chrono::steady_clock::now() < deadline)
    l.cv.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  return gone() && !self.cut;
}

class BoundedParseMemory final : public boost::json::memory_resource {
 public:
  BoundedParseMemory(std::size_t limit, std::shared_ptr<AnswerRead> read) : limit_(limit) {
    memory_.readBy(std::move(read));
  }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (n > limit_ - memory_.held()) throw ParseMemoryExceeded{};
    if (!memory_.take(n)) throw ParseBudgetSpent{};
    // The parser may free a block naming another alignment than it asked for (both within
    // the default one), so only over-aligned blocks take the aligned forms.
    try {
      return align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(n, std::align_val_t(align)) : ::operator new(n);
    } catch (...) {
      memory_.release(n);
      throw;
    }
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      ::operator delete(p, std::align_val_t(align));
    else
      ::operator delete(p);
    memory_.release(n);
  }
  bool do_is_equal(const boost::json::memory_resource& o) const noexcept override { return this == &o; }

  const std::size_t limit_;
  AnswerMemory memory_;  // one parse runs on one thread; its value is freed by one owner
};

}  // namespace

std::size_t parseMemoryBudget() { return gParseBudget.load(); }
void setParseMemoryBudget(std::size_t bytes) { gParseBudget = bytes; }
std::size_t parseMemoryShared() { return gParseShared.load(); }
std::chrono::milliseconds answerMemoryWait() { return std::chrono::milliseconds(gMemoryWait.load()); }
void setAnswerMemoryWait(std::chrono::milliseconds wait) { gMemoryWait = wait.count(); }
std::size_t answersWaitingForMemory() { return gWaiting.load(); }

AnswerMemory& AnswerMemory::operator=(AnswerMemory&& o) noexcept {
  if (this != &o) {
    release(held_);
    own_ = o.own_;
    held_ = std::exchange(o.held_, 0);
    read_ = std::move(o.read_);
  }
  return *this;
}

bool AnswerMemory::take(std::size_t bytes) {
  const std::size_t more = shared(held_ + bytes) - shared(held_);
  while (more > 0 && !takeShared(more, read_.get()))
    if (!read_ || !(reclaimFor(*read_, more) || awaitMemory(*read_, more))) return false;
  held_ += bytes;
  noteShared();
  return true;
}

void AnswerMemory::release(std::size_t bytes) {
  const std::size_t before = shared(held_);
  held_ -= std::min(bytes, held_);
  gParseShared -= before - shared(held_);
  noteShared();
  // Without the list's lock (this may run under it): a waiting read also polls.
  if (gWaiting.load() > 0 && before > shared(held_)) readList().cv.notify_all();
}

void AnswerMemory::readBy(std::shared_ptr<AnswerRead> read) {
  read_ = std::move(read);
  noteShared();
}

void AnswerMemory::noteShared() const {
  if (!read_) return;
  const std::size_t now = shared(held_), before = read_->shared.exchange(now);
  if (now >= before)
    read_->caller->shared += now - before;
  else
    read_->caller->shared -= before - now;
}

AnswerReading::AnswerReading(const AnswerSource* source) {
  if (!source) return;
  auto& l = readList();
  std::lock_guard lk(l.mu);
  read_ = std::make_shared<AnswerRead>(*source, answerCallerOf(l, source->caller), ++l.seq);
  read_->listed = true;
  l.reads.push_back(read_);
}

AnswerReading::~AnswerReading() {
  if (!read_) return;
  auto& l = readList();
  std::lock_guard lk(l.mu);
  read_->listed = false;
  std::erase(l.reads, read_);
  l.cv.notify_all();
}

void AnswerReading::arrived() {
  if (read_) read_->lastBytes = hd::now().time_since_epoch().count();
}

bool AnswerReading::cut() const { return read_ && read_->cut; }

Error AnswerReading::cutError() const {
  const std::string server = read_ ? read_->source.server : std::string();
  if (read_ && read_->forCaller)
    return Error(fmt::format("answer of server {} ended to give its memory to another caller's: this caller's "
                             "answers held the most of what all agent answers share",
                             server));
  return Error(fmt::format("server {} answers too slowly: its answer was ended to give its memory back", server));
}

namespace {
std::mutex gSpoolMu;
std::shared_ptr<SpoolDisk> gSpool;
}  // namespace

std::shared_ptr<SpoolDisk> answerSpool() {
  std::lock_guard lk(gSpoolMu);
  if (!gSpool) gSpool = std::make_shared<SpoolDisk>();
  return gSpool;
}

void setAnswerSpool(std::shared_ptr<SpoolDisk> disk) {
  std::lock_guard lk(gSpoolMu);
  gSpool = std::move(disk);
}

Status AnswerBytes::append(std::string_view bytes) {
  auto st = bytes_.append(bytes);
  if (!st && st.error().is(kSpoolDiskFull))
    return std::unexpected(Error(st.error().msg, std::string(kAnswerTooLarge)));
  return st;
}

std::size_t answerLimit(std::string_view method, std::string_view path) {
  if (method == "GET" && contentAnswer(path)) return kContentAnswerLimit;
  return kDefaultAnswerLimit;
}

std::string errorExcerpt(Response& r) {
  std::string out;
  char buf[16384];
  while (out.size() < kErrorBodyRead) {
    auto n = r.read(buf, std::min(sizeof buf, kErrorBodyRead - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  if (out.size() <= kErrorExcerpt) return out;
  std::string cut(utf8Prefix(out, kErrorExcerpt));
  cut += " …";
  return cut;
}

Error answerTooLarge(std::size_t limit) {
  return Error(fmt::format("answer larger than {} bytes", limit), std::string(kAnswerTooLarge));
}

Result<AnswerBytes> readBounded(Response& r, std::size_t limit) {
  // Past their memory part the bytes go to a spool file, not the budget: nothing to list.
  AnswerBytes out;
  char buf[16384];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return std::unexpected(answerTooLarge(limit));
    if (auto st = out.append(std::string_view(buf, *n)); !st) return std::unexpected(st.error());
  }
}


Result<boost::json::value> parseBounded(const TextReader& read, std::size_t limit, std::size_t memoryLimit,
                                        const AnswerSource* source) {
  // Listed until the parse's memory is given back or kept by its value; a cut read's
  // failure is told as the cut.
  AnswerReading reading(source);
  try {
    auto memory = boost::json::make_shared_resource<BoundedParseMemory>(memoryLimit, reading.read());
    boost::json::parse_options opt;
    opt.max_depth = 256;
    boost::json::stream_parser p(memory, opt);
    p.reset(memory);
    char buf[16384];
    bool seen = false;
    std::size_t total = 0;
    for (;;) {
      auto n = read(buf, sizeof buf);
      if (!n) return std::unexpected(reading.cut() ? reading.cutError() : n.error());
      if (*n == 0) break;
      reading.arrived();
      if ((total += *n) > limit) return std::unexpected(answerTooLarge(limit));
      std::string_view chunk(buf, *n);
      if (!seen) {
        auto first = chunk.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) continue;
        chunk.remove_prefix(first);
        seen = true;
      }
      boost::system::error_code ec;
      p.write_some(chunk.data(), chunk.size(), ec);
      if (ec) return fail(ec.message());
      if (p.done()) return p.release();
    }
    if (!seen) return fail("EOF");
    boost::system::error_code ec;
    p.finish(ec);
    if (ec || !p.done()) return fail("unexpected EOF");
    return p.release();
  } catch (const ParseMemoryExceeded&) {
    return std::unexpected(answerTooLarge(limit));
  } catch (const ParseBudgetSpent&) {
    return std::unexpected(reading.cut() ? reading.cutError() : answersBudgetSpent());
  }
}

Result<boost::json::value> parseAnswer(Response& r, std::size_t limit, std::size_t memoryLimit) {
  const AnswerSource source = r.source();
  return parseBounded([&r](char* buf, std::size_t cap) { return r.read(buf, cap); }, limit, memoryLimit, &source);
}

Result<boost::json::value> parseBounded(std::string_view text, std::size_t limit) {
  auto reader = [text](char* buf, std::size_t cap) mutable -> Result<std::size_t> {
    const auto n = std::min(cap, text.size());
    std::memcpy(buf, text.data(), n);
    text.remove_prefix(n);
    return n;
  };
  return parseBounded(reader, limit, parseMemoryLimit(limit));
}

}  // namespace hd::agent

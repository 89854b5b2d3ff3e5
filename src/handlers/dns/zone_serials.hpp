// The serials of the DNS server's zones for one list, and the list's zones handed on a batch
// at a time (the administrators' import), read from the server's streamed list.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/answer_bound.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace hd::agent {
class Client;
}

namespace hd::handlers {

// Zones read and written a batch at a time: the rows of a list, and the server's zones on
// their way to the import.
inline constexpr std::size_t kZoneBatch = 1000;

// The server's list comes in no order the rows' can meet, so one side is kept whole: of each
// zone only a 64-bit hash of its name, keyed afresh for each list (no name can be chosen to
// meet another's), and its serial — 12 bytes a zone, never the names — in blocks that grow
// without being copied. Two names meet on one hash by chance about once in 2^64 / (zones ×
// rows) lists.
// What they hold is counted with what agents' answers hold (`agent::AnswerMemory`: its own
// first part, then the shared budget): all lists together, however many and however slowly
// their answers are read, stay below it. A list that finds it spent keeps no serial at all
// (`dropped`), as one whose read failed, rather than some of them.
class ZoneSerials {
 public:
  explicit ZoneSerials(std::size_t own = agent::parseMemoryLimit(agent::kSmallAnswer));

  // Adds a zone as the server reported it; call `seal` once all are added.
  void add(std::string_view name, std::uint32_t serial);
  void seal();

  // The serial of `name`, 0 when the server has no zone of that name. Of two zones of one
  // name the one reported later counts.
  std::uint32_t of(std::string_view name) const;

  std::size_t size() const { return entries_.size(); }
  // Whether the serials were given up for want of memory (none kept).
  bool dropped() const { return dropped_; }

 private:
  struct Entry {
    std::uint32_t high = 0, low = 0;  // the name's hash
    std::uint32_t serial = 0;
  };
  Entry keyOf(std::string_view name) const;
  void drop();

  agent::AnswerMemory memory_;  // declared first: given back once the entries are freed
  std::deque<Entry> entries_;  // in the server's order, then (seal) by hash, stable
  std::uint64_t k0_ = 0, k1_ = 0;
  bool dropped_ = false;
};

// A batch of the server's zones as it reported them (names with their final dot).
struct ListedZones {
  std::vector<std::string> names, kinds;
  std::size_t size() const { return names.size(); }
};

// What a read of the server's list took: its zones, and the most it held at once on their
// way on (one batch at most).
struct ZoneListPass {
  std::size_t zones = 0;
  std::size_t mostHeld = 0;
};

// The server's zones read by the streamed list: the serials of the names `shown` holds (of
// every zone when null) added to `serials`, sealed at the end; with `batch`, the zones are
// handed on kZoneBatch at a time in the server's order as they are read. A read that fails
// ends with its error; batches handed on before it stay handed on.
// With `untilIdle` the read is bound by the agent's idle class, not its short one.
Result<ZoneListPass> readZoneList(const agent::Client& client, const CancelToken& cancel,
                                  const std::unordered_set<std::string>* shown, ZoneSerials& serials,
                                  const std::function<void(const ListedZones&)>& batch = {}, bool untilIdle = false);

// The serials of the DNS server's every zone, one set for the whole process, shared by the
// lists too long to ask zone by zone: each such list would otherwise read the server's every
// zone, and many at once the sum of them. A set younger than kFreshFor answers every list at
// once, so it is stale by at most kFreshFor; once a zone change this process asked for
// (`agent::zoneChanges`) ended after its read began, the next list starts a newer read in the
// background (at most one whole-list read per kReadEvery, however many changes) and is still
// answered from the set it has: no list waits on a read another tenant's change caused. Only
// a list finding no set young enough (the first, or after kFreshFor without one) reads, and
// lists arriving meanwhile wait for that read (their own time limit bounds the wait); one
// that began at or after a list's arrival answers it whatever came of it. The set is counted
// as every list's serials are; while a newer one is read the older is kept until it lands.
class ZoneSerialsStore {
 public:
  static constexpr std::chrono::seconds kFreshFor{60};
  static constexpr std::chrono::seconds kReadEvery{10};
  static ZoneSerialsStore& shared();

  // A read of the server's every zone: null when it failed. It may run after the list that
  // gave it has answered, on a background thread: it holds what it needs.
  using Reader = std::function<std::shared_ptr<const ZoneSerials>()>;
  struct Got {
    std::shared_ptr<const ZoneSerials> serials;  // null: no serials (a failed read)
    bool dropped = false;  // the budget could not hold the set: the caller reads its own
  };
  Got get(std::uint64_t server, const Reader& read);
  // A set read by another list (the administrators'), begun at `changes` and `at`.
  void put(std::uint64_t server, std::uint64_t changes, TimePoint at, std::shared_ptr<const ZoneSerials> serials);

  // Lists waiting for a read under way, and whether a read is under way (for tests).
  std::size_t waiting() const;
  bool reading() const;
  // Forgets the set (for tests: each has its own DNS server).
  void reset();

 private:
  struct Flight;
  bool youngFor(std::uint64_t server, TimePoint now) const;
  std::shared_ptr<Flight> begin(std::uint64_t server, TimePoint now);
  // Ends `flight` with what its read gave; under the lock.
  void land(const std::shared_ptr<Flight>& flight, std::shared_ptr<const ZoneSerials> serials);

  mutable std::mutex m_;
  std::condition_variable done_;
  std::shared_ptr<const ZoneSerials> held_;
  std::uint64_t heldServer_ = 0, heldChanges_ = 0;
  TimePoint heldAt_{};
  TimePoint lastRead_{};  // when the latest read began (any server)
  bool everRead_ = false;
  // The read under way, and what it ended with for the lists that waited for it.
  struct Flight {
    std::uint64_t server = 0, changes = 0;
    TimePoint at{};
    bool ended = false;
    Got got;
  };
  std::shared_ptr<Flight> flight_;
  std::size_t waiting_ = 0;
};

}  // namespace hd::handlers

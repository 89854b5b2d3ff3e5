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
Result<ZoneListPass> readZoneList(const agent::Client& client, const CancelToken& cancel,
                                  const std::unordered_set<std::string>* shown, ZoneSerials& serials,
                                  const std::function<void(const ListedZones&)>& batch = {});

// The serials of the DNS server's every zone, one set for the whole process, shared by the
// lists too long to ask zone by zone: each such list would otherwise read the server's every
// zone, and many at once the sum of them. A set is used while younger than kFreshFor and no
// zone change this process asked for (`agent::zoneChanges`) has ended since its read began;
// a change elsewhere (on the server itself) shows within kFreshFor. One read at a time: a list
// arriving while one is under way waits for it (its own time limit bounds the wait), and one
// that began at or after the list's arrival answers it whatever came of it. The set is
// counted as every list's serials are; the old one is let go before a new read begins.
class ZoneSerialsStore {
 public:
  static constexpr std::chrono::seconds kFreshFor{60};
  static ZoneSerialsStore& shared();

  // A read of the server's every zone: null when it failed.
  using Reader = std::function<std::shared_ptr<const ZoneSerials>()>;
  struct Got {
    std::shared_ptr<const ZoneSerials> serials;  // null: no serials (a failed read)
    bool dropped = false;  // the budget could not hold the set: the caller reads its own
  };
  Got get(std::uint64_t server, const Reader& read);
  // A set read by another list (the administrators'), begun at `changes` and `at`.
  void put(std::uint64_t server, std::uint64_t changes, TimePoint at, std::shared_ptr<const ZoneSerials> serials);

  // Lists waiting for a read under way (for tests).
  std::size_t waiting() const;
  // Forgets the set (for tests: each has its own DNS server).
  void reset();

 private:
  bool freshFor(std::uint64_t server) const;

  mutable std::mutex m_;
  std::condition_variable done_;
  std::shared_ptr<const ZoneSerials> held_;
  std::uint64_t heldServer_ = 0, heldChanges_ = 0;
  TimePoint heldAt_{};
  // The read under way, and what it ended with for the lists that waited for it.
  struct Flight {
    std::uint64_t server = 0, changes = 0;
    bool ended = false;
    Got got;
  };
  std::shared_ptr<Flight> flight_;
  std::size_t waiting_ = 0;
};

}  // namespace hd::handlers

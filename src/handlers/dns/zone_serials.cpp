/*
 * Reads the DNS server's zones as a stream and looks up a zone's serial in a compact table sorted
 * by name hash. A table is filled by `add`, sorted by `seal` and only then searched by `of`;
 * readZoneList does the first two. The store shares one finished table between threads under one
 * mutex: `get` answers from it, waits for a read under way or reads itself. `begin` and `land`
 * bracket each such read, which runs with the mutex free.
 */
#include "handlers/dns/zone_serials.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include "agent/dns_zone_list.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"

namespace hd::handlers {

namespace {
// Entries counted a block at a time, not one by one.
constexpr std::size_t kCountedBlock = 4096;
}  // namespace

ZoneSerials::ZoneSerials(std::size_t own) : memory_(own) {
  std::uint64_t k[2] = {0, 0};
  if (auto bytes = crypto::randomBytes(sizeof k)) {
    std::memcpy(k, bytes->data(), sizeof k);
  } else {
    std::random_device rd;
    for (auto& w : k) w = (std::uint64_t{rd()} << 32) ^ rd();
  }
  k0_ = k[0];
  k1_ = k[1];
}

ZoneSerials::Entry ZoneSerials::keyOf(std::string_view name) const {
  // Two 32-bit halves keep an Entry at 12 bytes; a 64-bit field would commonly pad it to 16.
  const std::uint64_t h = crypto::sipHash24(k0_, k1_, name);
  return Entry{static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h), 0};
}

namespace {
bool before(const auto& a, const auto& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }
}  // namespace

void ZoneSerials::drop() {
  std::deque<Entry>().swap(entries_);
  memory_.release(memory_.held());
  dropped_ = true;
}

void ZoneSerials::add(std::string_view name, std::uint32_t serial) {
  if (dropped_) return;
  // Memory is claimed ahead of the entries it covers: at sizes 0, 4096, 8192 and so on, 4096 × 12
  // = 49152 bytes each time. A refusal also discards the entries already added.
  if (entries_.size() % kCountedBlock == 0 && !memory_.take(kCountedBlock * sizeof(Entry))) return drop();
  Entry e = keyOf(name);
  e.serial = serial;
  entries_.push_back(e);
}

void ZoneSerials::seal() {
  if (dropped_) return;
  entries_.shrink_to_fit();
  // The stable sort holds a copy of the entries while it runs.
  const std::size_t copy = entries_.size() * sizeof(Entry);
  if (!memory_.take(copy)) return drop();
  // The serial takes no part in the comparison, so entries of one hash stay in the order they were
  // added, which `of` relies on.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return before(a, b); });
  memory_.release(copy);
}

std::uint32_t ZoneSerials::of(std::string_view name) const {
  const Entry key = keyOf(name);
  // With hashes 5, 7, 7, 9 and key 7 the search lands on 9, and one step back gives the second 7,
  // reported last. Landing on the first entry means no hash is small enough, or the table is
  // empty.
  auto it = std::upper_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& a, const Entry& b) { return before(a, b); });
  if (it == entries_.begin()) return 0;
  --it;
  return it->high == key.high && it->low == key.low ? it->serial : 0;
}

Result<ZoneListPass> readZoneList(const agent::Client& client, const CancelToken& cancel,
                                  const std::unordered_set<std::string>* shown, ZoneSerials& serials,
                                  const std::function<void(const ListedZones&)>& batch, bool untilIdle) {
  ZoneListPass pass;
  ListedZones pending;
  std::string probe;
  auto handOn = [&] {
    if (pending.names.empty()) return;
    pass.mostHeld = std::max(pass.mostHeld, pending.size());
    batch(pending);
    pending.names.clear();
    pending.kinds.clear();
  };
  auto read = agent::eachListedZone(client, cancel, [&](const agent::ListedZone& z) {
    ++pass.zones;
    if (batch) {
      pending.names.emplace_back(z.name);
      pending.kinds.emplace_back(z.kind);
      if (pending.size() >= kZoneBatch) handOn();
    }
    if (shown) {
      probe.assign(z.name);
      if (!shown->contains(probe)) return;
    }
    serials.add(z.name, z.serial);
  }, agent::kZoneListLimit, untilIdle);
  if (!read) {
    serials = ZoneSerials();  // a list broken off shows no serials, as a failed one
    return std::unexpected(read.error());
  }
  // Hands on the remainder: 2500 zones go out as 1000, 1000 and 500.
  if (batch) handOn();
  serials.seal();
  if (serials.dropped())
    log::warn("dns list: the zones' serials are not shown, the memory of agents' answers is spent",
              {{"zones", static_cast<std::uint64_t>(pass.zones)}});
  return pass;
}

ZoneSerialsStore& ZoneSerialsStore::shared() {
  static ZoneSerialsStore store;
  return store;
}

bool ZoneSerialsStore::youngFor(std::uint64_t server, TimePoint now) const {
  return held_ && heldServer_ == server && now >= heldAt_ && now - heldAt_ < kFreshFor;
}

std::shared_ptr<ZoneSerialsStore::Flight> ZoneSerialsStore::begin(std::uint64_t server, TimePoint now) {
  auto flight = std::make_shared<Flight>();
  flight->server = server;
  // Taken before the read starts, so a change that ends while it runs leaves this number behind
  // the current one and `get` knows to read again.
  flight->changes = agent::zoneChanges();
  flight->at = now;
  flight_ = flight;
  lastRead_ = now;
  everRead_ = true;
  return flight;
}

void ZoneSerialsStore::land(const std::shared_ptr<Flight>& flight, std::shared_ptr<const ZoneSerials> serials) {
  const bool dropped = serials && serials->dropped();
  flight->got = Got{dropped ? nullptr : serials, dropped};
  // For the same server, a set replaces the held one only if it is behind in neither change count
  // nor start time, so a slow read cannot undo a newer `put`. Waiting lists still get this read's
  // own result.
  if (serials && !dropped &&
      (!held_ || heldServer_ != flight->server || (heldChanges_ <= flight->changes && heldAt_ <= flight->at))) {
    held_ = std::move(serials);
    heldServer_ = flight->server;
    heldChanges_ = flight->changes;
    heldAt_ = flight->at;
  }
  flight->ended = true;
  if (flight_ == flight) flight_.reset();
  done_.notify_all();
}

ZoneSerialsStore::Got ZoneSerialsStore::get(std::uint64_t server, const Reader& read) {
  std::unique_lock lock(m_);
  const std::uint64_t arrived = agent::zoneChanges();
  for (;;) {
    const TimePoint now = hd::now();
    if (youngFor(server, now)) {
      // Changed since its read: a newer read in the background, at most one per kReadEvery.
      if (heldChanges_ != agent::zoneChanges() && !flight_ && (now < lastRead_ || now - lastRead_ >= kReadEvery)) {
        auto flight = begin(server, now);
        const bool queued = backgroundPool().submit([this, flight, read] {
          std::shared_ptr<const ZoneSerials> serials;
          try {
            serials = read();
          } catch (...) {
            serials = nullptr;
          }
          std::lock_guard relock(m_);
          land(flight, std::move(serials));
        });
        // A refused flight must still be ended, or later lists could wait on it for ever.
        // lastRead_ stays set, so the next background try waits out kReadEvery.
        if (!queued) land(flight, nullptr);
      }
      return Got{held_, false};
    }
    if (!flight_) break;
    const auto flight = flight_;
    // If the count was 5 when this list arrived, a read begun at 5 answers it, even by failing;
    // one begun at 4 may lack that change, so the loop looks again.
    const bool answers = flight->server == server && flight->changes >= arrived;
    ++waiting_;
    done_.wait(lock, [&] { return flight->ended; });
    --waiting_;
    if (answers) return flight->got;
  }
  auto flight = begin(server, hd::now());
  // Too old to answer with: let go before the new one is read.
  held_.reset();
  // flight_ is already set here, so lists arriving during the read find it and wait instead of
  // starting their own.
  lock.unlock();
  std::shared_ptr<const ZoneSerials> serials;
  try {
    serials = read();
  } catch (...) {
    lock.lock();
    land(flight, nullptr);
    throw;
  }
  lock.lock();
  land(flight, std::move(serials));
  return flight->got;
}

void ZoneSerialsStore::put(std::uint64_t server, std::uint64_t changes, TimePoint at,
                           std::shared_ptr<const ZoneSerials> serials) {
  if (!serials || serials->dropped()) return;
  std::lock_guard lock(m_);
  if (held_ && heldServer_ == server && (heldChanges_ > changes || heldAt_ > at)) return;
  held_ = std::move(serials);
  heldServer_ = server;
  heldChanges_ = changes;
  heldAt_ = at;
  // A set put here also delays the next background read, and lastRead_ moves only forward.
  if (!everRead_ || at > lastRead_) lastRead_ = at;
  everRead_ = true;
}

bool ZoneSerialsStore::reading() const {
  std::lock_guard lock(m_);
  return flight_ != nullptr;
}

std::size_t ZoneSerialsStore::waiting() const {
  std::lock_guard lock(m_);
  return waiting_;
}

void ZoneSerialsStore::reset() {
  std::lock_guard lock(m_);
  held_.reset();
  // With this cleared, the next accepted `put` sets lastRead_ whatever its time.
  everRead_ = false;
}

}  // namespace hd::handlers

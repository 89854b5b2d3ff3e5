#include "db/pool.hpp"

#include "core/request_scope.hpp"

#include <optional>

#include <poll.h>

#include <fmt/format.h>

#include <pqxx/except>

namespace hd::db {

std::string quoteConninfoValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string conninfo(const Config& c) {
  std::string s;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!s.empty()) s += ' ';
    s += key;
    s += '=';
    s += quoteConninfoValue(value);
  };
  add("host", c.DBHost);
  add("port", c.DBPort);
  add("user", c.DBUser);
  add("password", c.DBPassword);
  add("dbname", c.DBName);
  add("sslmode", c.DBSSLMode);
  add("options", kSessionOptions);
  return s;
}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    slot_ = std::move(o.slot_);
    held_ = std::move(o.held_);
    discard_ = o.discard_;
  }
  return *this;
}

Pool::Lease::~Lease() { release(); }

void Pool::Lease::release() {
  if (pool_ && slot_.conn) pool_->giveBack(std::move(slot_), discard_);
  pool_.reset();
  held_.reset();
}

Result<std::shared_ptr<Pool>> Pool::open(std::string info, PoolLimits limits) {
  std::shared_ptr<Pool> p(new Pool(std::move(info), limits));
  auto first = p->connect();
  if (!first) return std::unexpected(first.error());
  std::lock_guard lk(p->mu_);
  p->open_ = 1;
  p->opened_ = 1;
  p->idle_.push_back(std::move(*first));
  return p;
}

Result<Pool::Slot> Pool::connect() {
  try {
    Slot s{std::make_unique<pqxx::connection>(conninfo_), std::chrono::steady_clock::now(), {}};
    return s;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    RequestScope::noteShortage(RequestScope::Shortage::Database);
    RequestScope::noteDatabaseError(msg);
    return fail(msg, std::string(kConnectionLost));
  }
}

Pool::HoldTicket::~HoldTicket() {
  if (!pool_) return;
  {
    std::lock_guard lk(pool_->ticketMu_);
    --pool_->ticketsHeld_;
  }
  pool_->ticketCv_.notify_one();
}

std::optional<Pool::HoldTicket> Pool::tryHoldTicket() {
  std::lock_guard lk(ticketMu_);
  if (ticketsHeld_ >= holdTickets()) return std::nullopt;
  ++ticketsHeld_;
  return HoldTicket(shared_from_this());
}

namespace {
Error poolBusy(std::string_view what) {
  RequestScope::noteShortage(RequestScope::Shortage::Pool);
  return Error{fmt::format("no {} free in time", what), std::string(kPoolBusy)};
}
}  // namespace

Result<Pool::HoldTicket> Pool::holdTicket(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(ticketMu_);
  if (!ticketCv_.wait_until(lk, deadline, [&] { return ticketsHeld_ < holdTickets(); }))
    return std::unexpected(poolBusy("hold ticket"));
  ++ticketsHeld_;
  return HoldTicket(shared_from_this());
}

Result<Pool::Lease> Pool::acquire() {
  const auto deadline = std::chrono::steady_clock::now() + limits_.maxWait;
  std::unique_lock lk(mu_);
  std::optional<std::chrono::steady_clock::time_point> openAfter;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      Slot s = std::move(idle_.front());
      idle_.pop_front();
      if (usable(s, now)) return Lease(shared_from_this(), std::move(s));
      closeLocked(lk, std::move(s));
    }
    // Opening costs the server far more than a short wait: once as many connections are
    // open as may stay idle, wait briefly for one to come back before opening another.
    if (open_ < limits_.maxOpen && (open_ < limits_.maxIdle || (openAfter && now >= *openAfter))) {
      ++open_;
      ++opened_;
      lk.unlock();
      auto s = connect();
      if (!s) {
        lk.lock();
        --open_;
        pokeWaiter();
        return std::unexpected(s.error());
      }
      return Lease(shared_from_this(), std::move(*s));
    }
    // Returned connections are handed to waiters in arrival order, so a caller that just
    // gave one back cannot take it again ahead of them.
    Waiter w;
    waiters_.push_back(&w);
    auto ready = [&] { return w.slot.has_value() || w.poked; };
    if (open_ < limits_.maxOpen) {
      if (!openAfter) openAfter = now + kReturnWait;
      w.cv.wait_until(lk, std::min(*openAfter, deadline), ready);
    } else {
      w.cv.wait_until(lk, deadline, ready);
    }
    std::erase(waiters_, &w);
    if (w.slot) {
      if (usable(*w.slot, std::chrono::steady_clock::now())) return Lease(shared_from_this(), std::move(*w.slot));
      closeLocked(lk, std::move(*w.slot));
    } else if (!w.poked && std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(poolBusy("database connection"));
    }
  }
}

namespace {

// An idle connection expects nothing from the server: one it can read from, or whose peer
// hung up, was closed by the server (a restart, a terminated backend) while it waited, and
// would fail the next statement. One poll without waiting tells it before use.
bool closedByPeer(const pqxx::connection& c) {
  int fd = c.sock();
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

bool Pool::usable(const Slot& s, std::chrono::steady_clock::time_point now) const {
  return now - s.born < limits_.maxLifetime && s.conn->is_open() && !closedByPeer(*s.conn);
}

// Closes a connection outside the lock and lets a waiter open one in its place.
void Pool::closeLocked(std::unique_lock<std::mutex>& lk, Slot s) {
  --open_;
  lk.unlock();
  s.conn.reset();
  lk.lock();
  pokeWaiter();
}

void Pool::pokeWaiter() {
  if (waiters_.empty()) return;
  waiters_.front()->poked = true;
  waiters_.front()->cv.notify_one();
}

void Pool::giveBack(Slot s, bool discard) {
  bool keep = !discard && usable(s, std::chrono::steady_clock::now());
  std::unique_lock lk(mu_);
  if (keep && !waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->slot = std::move(s);
    w->cv.notify_one();
  } else if (keep && static_cast<int>(idle_.size()) < limits_.maxIdle) {
    idle_.push_back(std::move(s));
  } else {
    closeLocked(lk, std::move(s));
  }
}

Pool::Stats Pool::stats() const {
  std::lock_guard lk(mu_);
  return {open_, static_cast<int>(idle_.size()), opened_, static_cast<int>(waiters_.size())};
}

}  // namespace hd::db

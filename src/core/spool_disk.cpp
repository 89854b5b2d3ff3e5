/*
 * Keeps the shared disk budget as counters under one mutex, with each Share holding its own part
 * of them. A holder calls promise() before bytes may come, wrote() as they land, and reset() gives
 * both back. Answers also have an entry in held_, which lets makeRoom() end some of them for
 * another caller. An ended answer loses its entry and its promise at once, while its written bytes
 * count until its share is reset.
 */
#include "core/spool_disk.hpp"

#include <filesystem>
#include <tuple>
#include <unordered_map>

#include "core/request_scope.hpp"

namespace hd {

std::uint64_t SpoolDisk::written() const {
  std::lock_guard lk(mu_);
  return written_;
}

std::size_t SpoolDisk::heldAnswers() const {
  std::lock_guard lk(mu_);
  return held_.size();
}

// The caller is read from the current thread's request scope, so an answer's share must be made on
// the thread running the request.
SpoolDisk::Share::Share(std::shared_ptr<SpoolDisk> disk, Holder holder) : disk_(std::move(disk)), holder_(holder) {
  // The caller names a reseller's customers together: their single answers are the family's many.
  if (holder_ == Holder::Answer) caller_ = std::string(RequestScope::currentCaller());
}

SpoolDisk::Share& SpoolDisk::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    // Gives back this share's old bytes first. The source is then left with zeros, so its
    // destructor gives nothing back twice.
    reset();
    disk_ = std::move(o.disk_);
    holder_ = o.holder_;
    caller_ = std::move(o.caller_);
    entry_ = std::exchange(o.entry_, 0);
    promised_ = std::exchange(o.promised_, 0);
    written_ = std::exchange(o.written_, 0);
  }
  return *this;
}

bool SpoolDisk::makeRoom(const std::string& asker, std::uint64_t entry, std::uint64_t need, std::uint64_t room,
                         std::uint64_t total, std::vector<std::function<void()>>& ends) {
  // What each caller holds, and its answers that can be ended, the newest last.
  struct Holding {
    std::size_t answers = 0;
    std::uint64_t bytes = 0;
    std::vector<std::uint64_t> endable;
    // The number of answers counts before bytes: three tiny answers rank above two large ones.
    auto rank() const { return std::tie(answers, bytes); }
  };
  std::unordered_map<std::string, Holding> of;
  Holding would;  // the asker's, with this answer
  for (const auto& [id, h] : held_) {
    // The asker's own answers are kept out of the candidates, so they are never ended for its new
    // one.
    auto& o = h.caller == asker ? would : of[h.caller];
    ++o.answers;
    o.bytes += h.bytes;
    if (h.end) o.endable.push_back(id);
  }
  if (entry == 0) ++would.answers;
  would.bytes += need;
  std::vector<std::uint64_t> chosen;
  std::uint64_t freed = 0;
  // Say room is 100 and one caller holds three endable answers of 30. Another asks for its first
  // 20: 90 + 20 is too much, so the newest is ended, and 60 + 20 fits. Ranks are updated after
  // each pick, so the next may fall on another caller.
  while (answersPromised_ - freed + need > room || promised_ - freed + need > total) {
    Holding* most = nullptr;
    for (auto& [caller, h] : of)
      if (h.answers >= 2 && h.rank() > would.rank() && !h.endable.empty() && (!most || h.rank() > most->rank()))
        most = &h;
    if (!most) return false;
    const auto id = most->endable.back();
    most->endable.pop_back();
    const auto bytes = held_.at(id).bytes;
    --most->answers;
    most->bytes -= bytes;
    freed += bytes;
    chosen.push_back(id);
  }
  // The counters and held_ change only now, after the choice is complete, so a failed search
  // leaves everything as it was.
  for (const auto id : chosen) {
    auto it = held_.find(id);
    answersPromised_ -= it->second.bytes;
    promised_ -= it->second.bytes;
    ends.push_back(std::move(it->second.end));
    held_.erase(it);
  }
  return true;
}

// Takes the total, not the increase; a total already covered succeeds without the lock.
bool SpoolDisk::Share::promise(std::uint64_t bytes) {
  if (bytes <= promised_) return true;
  if (!disk_) return false;
  auto& d = *disk_;
  // Declared outside the locked block so the ends run after unlocking: closing an answer leads to
  // reset(), which takes the same mutex.
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lk(d.mu_);
    std::uint64_t limit = d.limit_;
    if (limit == 0) {
      // Half of what is free, the bytes already written counted as free.
      std::error_code ec;
      const auto dir = d.dir_.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(d.dir_);
      const auto space = std::filesystem::space(dir, ec);
      // With 60 bytes free and 40 written the limit is 50. If the free space cannot be read the
      // limit is 0, which refuses any increase.
      limit = ec ? 0 : (space.available + d.written_) / 2;
    }
    const std::uint64_t more = bytes - promised_;
    if (holder_ == Holder::Answer) {
      if (entry_ && !d.held_.contains(entry_)) return false;  // ended: its writer is closing it
      if ((d.promised_ + more > limit || d.answersPromised_ + more > limit / 2) &&
          !d.makeRoom(caller_, entry_, more, limit / 2, limit, ends))
        return false;
      // The entry is made only once there is room, so a refused first promise leaves none behind.
      if (!entry_) d.held_.emplace(entry_ = ++d.lastHeld_, Held{caller_, 0, {}});
      d.held_.at(entry_).bytes = bytes;
      d.answersPromised_ += more;
    } else if (d.promised_ + more > limit) {
      return false;
    }
    d.promised_ += more;
    promised_ = bytes;
  }
  // The ended answers' writers close them on their own threads.
  for (auto& end : ends) end();
  return true;
}

void SpoolDisk::Share::wrote(std::uint64_t bytes) {
  if (bytes <= written_ || !disk_) return;
  std::lock_guard lk(disk_->mu_);
  disk_->written_ += bytes - written_;
  written_ = bytes;
}

// Has an effect only after a successful promise(), which creates the entry the end is stored in.
void SpoolDisk::Share::endable(std::function<void()> end) {
  if (!disk_ || !entry_) return;
  std::lock_guard lk(disk_->mu_);
  if (auto it = disk_->held_.find(entry_); it != disk_->held_.end()) it->second.end = std::move(end);
}

void SpoolDisk::Share::reset() {
  if (!disk_ || (promised_ == 0 && written_ == 0 && entry_ == 0)) return;
  std::lock_guard lk(disk_->mu_);
  auto& d = *disk_;
  if (holder_ == Holder::Answer) {
    // An ended answer's bytes left the count when it was ended.
    if (auto it = d.held_.find(entry_); entry_ && it != d.held_.end()) {
      d.promised_ -= it->second.bytes;
      d.answersPromised_ -= it->second.bytes;
      d.held_.erase(it);
    }
  } else {
    d.promised_ -= promised_;
  }
  d.written_ -= written_;
  // Zeroed so that a second reset() does nothing; a later promise() starts over with a new entry.
  entry_ = promised_ = written_ = 0;
}

}  // namespace hd

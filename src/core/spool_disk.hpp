// The disk that bytes kept off memory share: request bodies spooled before their handler
// and agents' answers held for their client (SpooledBytes). All holders together keep at most
// `limit` bytes in `dir` (0: half of what is free there, their own bytes counted as free), so
// however many clients or servers send or read slowly, the disk keeps the rest. Answers held
// for clients together keep at most half of it: clients that read slowly cannot take the
// room the uploads need. That half is shared out by caller, a reseller with its customers
// counting as one (many customers each holding one are its many): an answer that finds it full
// ends the newest held answer (one being written to its client) of the caller holding the
// most, two or more and more than the asker would with this one, as many as free what it
// needs; only when none can be ended does it fail. So a caller's slow readers crowd out no
// other caller holding fewer.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hd {

// The error kind of bytes that found the disk's share spent.
inline constexpr std::string_view kSpoolDiskFull = "spool disk full";

class SpoolDisk {
 public:
  explicit SpoolDisk(std::string dir = {}, std::uint64_t limit = 0) : dir_(std::move(dir)), limit_(limit) {}
  const std::string& dir() const { return dir_; }  // empty: TMPDIR
  // Bytes the holders have on disk now.
  std::uint64_t written() const;
  // Answers holding bytes of the disk now (tests: none is left behind).
  std::size_t heldAnswers() const;

  // One holder's bytes: promised (they may come) and written; given back when reset or
  // destroyed.
  enum class Holder { Body, Answer };
  class Share {
   public:
    Share() = default;
    // An answer's share is its caller's: the one the current request scope names
    // (RequestScope::noteCaller: a reseller's customers by their family), or none.
    explicit Share(std::shared_ptr<SpoolDisk> disk, Holder holder = Holder::Body);
    Share(Share&& o) noexcept
        : disk_(std::move(o.disk_)), holder_(o.holder_), caller_(std::move(o.caller_)),
          entry_(std::exchange(o.entry_, 0)), promised_(std::exchange(o.promised_, 0)),
          written_(std::exchange(o.written_, 0)) {}
    Share& operator=(Share&& o) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { reset(); }

    // Whether `bytes` in all may be on disk, promising them when so.
    bool promise(std::uint64_t bytes);
    // `bytes` in all are on disk.
    void wrote(std::uint64_t bytes);
    // An answer handed to its writer: `end` stops the write and closes its connection (from
    // any thread, soon after, never under the disk's lock), which gives the share back. From
    // now on the answer may be ended for another caller's; its bytes leave the count at once.
    void endable(std::function<void()> end);
    void reset();
    const std::shared_ptr<SpoolDisk>& disk() const { return disk_; }

   private:
    std::shared_ptr<SpoolDisk> disk_;
    Holder holder_ = Holder::Body;
    std::string caller_;
    std::uint64_t entry_ = 0;  // an answer's key in the disk's held_, once it promised bytes
    std::uint64_t promised_ = 0;
    std::uint64_t written_ = 0;
  };

 private:
  mutable std::mutex mu_;
  const std::string dir_;
  const std::uint64_t limit_;
  std::uint64_t promised_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t answersPromised_ = 0;  // of promised_
  // The answers holding bytes, by the order they came (the newest last). An ended one leaves
  // at once: its share finds no entry when it is given back.
  struct Held {
    std::string caller;
    std::uint64_t bytes = 0;
    std::function<void()> end;  // set once its writer has it
  };
  std::map<std::uint64_t, Held> held_;
  std::uint64_t lastHeld_ = 0;
  // Under mu_: takes out held answers of callers holding more than `asker` would, as few as
  // make room for `need` more bytes of its answer (`entry`, 0 before its first) within the
  // answers' `room` and the disk's `total`; their ends go to `ends`, to be called after the
  // lock. False, taking out none, when no such choice frees enough.
  bool makeRoom(const std::string& asker, std::uint64_t entry, std::uint64_t need, std::uint64_t room,
                std::uint64_t total, std::vector<std::function<void()>>& ends);
};

}  // namespace hd

// The disk that bytes kept off memory share: request bodies spooled before their handler
// and agents' answers held for their client (SpooledBytes). All holders together keep at most
// `limit` bytes in `dir` (0: half of what is free there, their own bytes counted as free), so
// however many clients or servers send or read slowly, the disk keeps the rest. Answers held
// for clients together keep at most half of it: clients that read slowly cannot take the
// room the uploads need.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace hd {

// The error kind of bytes that found the disk's share spent.
inline constexpr std::string_view kSpoolDiskFull = "spool disk full";

class SpoolDisk {
 public:
  explicit SpoolDisk(std::string dir = {}, std::uint64_t limit = 0) : dir_(std::move(dir)), limit_(limit) {}
  const std::string& dir() const { return dir_; }  // empty: TMPDIR
  // Bytes the holders have on disk now.
  std::uint64_t written() const;

  // One holder's bytes: promised (they may come) and written; given back when reset or
  // destroyed.
  enum class Holder { Body, Answer };
  class Share {
   public:
    Share() = default;
    explicit Share(std::shared_ptr<SpoolDisk> disk, Holder holder = Holder::Body)
        : disk_(std::move(disk)), holder_(holder) {}
    Share(Share&& o) noexcept
        : disk_(std::move(o.disk_)), holder_(o.holder_), promised_(std::exchange(o.promised_, 0)),
          written_(std::exchange(o.written_, 0)) {}
    Share& operator=(Share&& o) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { reset(); }

    // Whether `bytes` in all may be on disk, promising them when so.
    bool promise(std::uint64_t bytes);
    // `bytes` in all are on disk.
    void wrote(std::uint64_t bytes);
    void reset();
    const std::shared_ptr<SpoolDisk>& disk() const { return disk_; }

   private:
    std::shared_ptr<SpoolDisk> disk_;
    Holder holder_ = Holder::Body;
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
};

}  // namespace hd

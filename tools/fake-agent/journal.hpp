// Keeps the fake agent's state across restarts: every request that may have changed it
// (not GET or HEAD, answered 2xx by its route, body held whole) is appended to a journal
// in the state directory, and a new agent on that directory replays the journal before it
// listens. Replaying the requests, rather than saving each area's records, keeps every
// area, present and future, without code of its own.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

class Journal {
 public:
  // Opens (creating) the journal in `dir`, created when missing; a line left torn by a
  // crash is cut off.
  static Result<std::unique_ptr<Journal>> open(const std::string& dir);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The requests kept so far, oldest first, to replay.
  std::vector<RecordedRequest> load() const;
  // Appends `rec` when `reply` shows it went through its route and may have changed state.
  void note(const RecordedRequest& rec, const Reply& reply);

 private:
  Journal(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace hd::fake

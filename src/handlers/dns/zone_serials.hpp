// The serials of the DNS server's zones for one list: only each zone's name, kind and serial,
// packed (the names one after the other in one buffer, a small fixed entry per zone), and
// only those of the names the list shows where it shows a caller's own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::agent {
class Client;
}

namespace hd::handlers {

class ZoneSerials {
 public:
  // Adds a zone as the server reported it; call `seal` once all are added.
  void add(std::string_view name, std::string_view kind, std::uint32_t serial);
  void seal();

  // The serial of `name`, 0 when the server has no zone of that name. Of two zones of one
  // name the one reported later counts.
  std::uint32_t of(std::string_view name) const;

  // The zones in the order the server reported them.
  std::size_t size() const { return entries_.size(); }
  std::string_view nameAt(std::size_t i) const;
  std::string_view kindAt(std::size_t i) const;

 private:
  struct Entry {
    std::uint32_t at = 0;
    std::uint16_t length = 0;
    std::uint8_t kind = 0;
    std::uint32_t serial = 0;
  };
  std::string names_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> byName_;  // entries_ indexes in name order, stable
  std::vector<std::string> kinds_;     // the few kinds, by Entry::kind
};

// The DNS server's zones read by the streamed list; `shown` (not null): only those names are
// kept.
Result<ZoneSerials> listedZoneSerials(const agent::Client& client, const CancelToken& cancel,
                                      const std::unordered_set<std::string>* shown);

}  // namespace hd::handlers

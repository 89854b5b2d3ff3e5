#include "handlers/dns/zone_serials.hpp"

#include <algorithm>
#include <limits>

#include "agent/dns_zone_list.hpp"

namespace hd::handlers {

void ZoneSerials::add(std::string_view name, std::string_view kind, std::uint32_t serial) {
  // Names are at most agent::kListedNameMax bytes; a buffer past 4 GiB would not fit an
  // entry (the list's own bound keeps it far below).
  if (name.size() > std::numeric_limits<std::uint16_t>::max() ||
      names_.size() + name.size() > std::numeric_limits<std::uint32_t>::max())
    return;
  auto k = std::find(kinds_.begin(), kinds_.end(), kind);
  if (k == kinds_.end()) {
    if (kinds_.size() > std::numeric_limits<std::uint8_t>::max()) k = kinds_.begin() + kinds_.size() - 1;
    else k = kinds_.insert(kinds_.end(), std::string(kind));
  }
  entries_.push_back({static_cast<std::uint32_t>(names_.size()), static_cast<std::uint16_t>(name.size()),
                      static_cast<std::uint8_t>(k - kinds_.begin()), serial});
  names_.append(name);
}

void ZoneSerials::seal() {
  names_.shrink_to_fit();
  entries_.shrink_to_fit();
  byName_.resize(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) byName_[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(byName_.begin(), byName_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return nameAt(a) < nameAt(b); });
}

std::string_view ZoneSerials::nameAt(std::size_t i) const {
  return std::string_view(names_).substr(entries_[i].at, entries_[i].length);
}

std::string_view ZoneSerials::kindAt(std::size_t i) const {
  return entries_[i].kind < kinds_.size() ? std::string_view(kinds_[entries_[i].kind]) : std::string_view();
}

std::uint32_t ZoneSerials::of(std::string_view name) const {
  auto it = std::upper_bound(byName_.begin(), byName_.end(), name,
                             [&](std::string_view n, std::uint32_t e) { return n < nameAt(e); });
  return it == byName_.begin() || nameAt(*std::prev(it)) != name ? 0 : entries_[*std::prev(it)].serial;
}

Result<ZoneSerials> listedZoneSerials(const agent::Client& client, const CancelToken& cancel,
                                      const std::unordered_set<std::string>* shown) {
  ZoneSerials out;
  std::string probe;
  auto read = agent::eachListedZone(client, cancel, [&](const agent::ListedZone& z) {
    if (shown) {
      probe.assign(z.name);
      if (!shown->contains(probe)) return;
    }
    out.add(z.name, z.kind, z.serial);
  });
  if (!read) return std::unexpected(read.error());
  out.seal();
  return out;
}

}  // namespace hd::handlers

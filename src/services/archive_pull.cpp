/*
 * Feeds libarchive from a pull source after a caller has looked at the first bytes. The peek
 * leaves what it pulled in either `first` or `carry`, and the read callback hands that over before
 * it pulls again, so peeking comes before reading.
 */
#include "services/archive_pull.hpp"

#include <cerrno>

namespace hd::services {

std::string_view peekArchiveHead(ArchivePull& p, std::size_t n) {
  while (p.carry.size() < n) {
    auto c = (*p.source)();
    if (!c) {
      p.sourceError = c.error().msg;
      break;
    }
    if (c->empty()) break;
    if (p.carry.empty() && c->size() >= n) {
      p.first = *c;
      break;
    }
    p.carry.append(*c);  // valid only until the next pull: keep a copy
  }
  return p.carry.empty() ? p.first : std::string_view(p.carry);
}

la_ssize_t readArchivePull(struct archive* a, void* ud, const void** buf) {
  auto* p = static_cast<ArchivePull*>(ud);
  if (!p->carry.empty() && !p->carryServed) {
    p->carryServed = true;
    *buf = p->carry.data();
    return static_cast<la_ssize_t>(p->carry.size());
  }
  if (!p->first.empty()) {
    *buf = p->first.data();
    auto n = static_cast<la_ssize_t>(p->first.size());
    p->first = {};
    return n;
  }
  auto c = (*p->source)();
  if (!c) {
    p->error = c.error().msg;
    archive_set_error(a, EIO, "%s", p->error.c_str());
    return -1;
  }
  *buf = c->data();
  // An empty chunk gives 0, which libarchive takes as the end of the data.
  return static_cast<la_ssize_t>(c->size());
}

}  // namespace hd::services

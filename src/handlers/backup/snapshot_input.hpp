// What a caller may name inside a snapshot: the agent hands both to restic as they stand.
#pragma once
#include <string_view>

namespace hd::handlers {

// A snapshot id as the agent issues them: lower-case hex, a full id or a prefix of one.
inline bool isSnapshotID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

// A path inside the snapshot, taken from its root whether or not it starts with "/": no ".."
// segment that could climb out of what the schedule backs up, no NUL or other control
// character (a line feed would split the agent's file list), at most 4096 bytes.
inline bool isSnapshotPath(std::string_view p) {
  if (p.size() > 4096) return false;
  for (unsigned char ch : p)
    if (ch < 0x20 || ch == 0x7f) return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace hd::handlers

// Zip archives for tests (written by libarchive): members stored uncompressed, so a test can
// find and damage a member's bytes.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace hd::test {

std::string zipArchive(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace hd::test

// Test knobs of the fake agent's file manager (routes_files.cpp).
//
// Uploads are read as they arrive: every file part is hashed (SHA-256) and counted, and
// only files up to kRecordedBodyLimit are kept in the user's tree, so an upload of any
// size costs the agent no memory. Downloads of "/.generated/<bytes>[-<pause ms>]" are made
// while they are sent.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

struct UploadedFile {
  std::string username;
  std::string path;  // directory and file name as stored
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex of the content
  bool kept = false;   // whether the tree holds the content
};

// Every file the upload route accepted, in order.
std::vector<UploadedFile> uploadedFiles(FakeAgent& agent);

}  // namespace hd::fake

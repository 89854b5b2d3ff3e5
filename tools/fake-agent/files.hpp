// Test knobs of the fake agent's file manager (routes_files.cpp).
//
// Uploads are read as they arrive: every file part is hashed (SHA-256) and counted, and
// files up to kRecordedBodyLimit are kept in the user's tree. A larger file is kept as a
// file on disk once keepLargeUploadsIn named a directory (the fake-agent program does, so
// the system run on one machine keeps what it uploads); without one it is counted but not
// kept, so an upload of any size costs the agent no memory. A file that cannot be written
// there is refused with 507. Downloads of "/.generated/<bytes>[-<pause ms>]", and log
// downloads of a site whose domain reads "generated-<bytes>.<rest>", are made while they are
// sent.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// One file part of a streamed multipart form: hashed and counted as it arrives, its
// content kept only while it is small.
struct StreamedPart {
  std::string name;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
  std::string data;
  bool kept = true;
  std::string diskPath;   // where a large part is written as it arrives
  int fd = -1;
  std::string diskError;  // set when the part could not be written there
};

// A sink that reads a streamed multipart/form-data body (the upload route's reader);
// without `keepFiles` file parts are only hashed and counted, never kept.
std::unique_ptr<BodySink> multipartSink(std::string_view contentType, bool keepFiles = true);
// The parts such a sink read; nullopt when the form was malformed, unclosed or `sink` is
// another kind.
std::optional<std::vector<StreamedPart>> multipartSinkParts(BodySink* sink);

// Every file the upload route accepted, in order.
std::vector<UploadedFile> uploadedFiles(FakeAgent& agent);

// Process-wide: the directory (created when missing) for uploaded files larger than
// kRecordedBodyLimit; empty: they are not kept.
void keepLargeUploadsIn(std::string dir);

// Process-wide: how the upload route reads the bodies that start after it is set, for tests
// of slow or stalled agents. It pauses `pause` after every `every` bytes, and once `stall`
// after the first `stallAfter` bytes. The default reads at full speed.
struct UploadPace {
  std::uint64_t every = 0;
  std::chrono::milliseconds pause{0};
  std::uint64_t stallAfter = 0;
  std::chrono::milliseconds stall{0};
};
void setUploadPace(UploadPace pace);

// The backup routes' view of the trees: a snapshot keeps a copy of the trees of its users,
// and a restore puts a user's copy back, whole or only `paths` and what lies below them.
void copyFileTrees(State& s, const std::string& snapshotID, const std::vector<std::string>& usernames);
void restoreFileTrees(State& s, const std::string& snapshotID, const std::string& username,
                      const std::vector<std::string>& paths);
void dropFileTrees(State& s, const std::string& snapshotID);

}  // namespace hd::fake

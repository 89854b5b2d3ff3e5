// Installing an extension from its archive (the vendor's catalogue hands them out).
//
// The archive is unpacked into a fresh staging directory in the extension root
// (".staging-XXXXXX", 0700; never an extension id), so that installed extensions and the
// root stay untouched whatever the archive holds: only the chosen directory, and only
// after `Install` registered it, is renamed into the root; everything else goes with the
// staging directory. A staging directory is locked (flock) while its install runs; the
// next install removes unlocked ones left by a crash.
#pragma once
#include <expected>
#include <string>

#include "core/crypto.hpp"
#include "db/db.hpp"
#include "services/archive.hpp"

namespace hd::extensions {

// The installed extension's id (its directory name), or why not. InstallFailed carries
// `Install`'s error, or "manifest id <id> does not match directory <name>" (refused before
// any record); a failed rename into the root (WriteFailed) removes the new record again.
std::expected<std::string, services::ArchiveFailure> InstallFromArchive(const db::DB& db, const crypto::Key& key,
                                                                        const std::string& root,
                                                                        const services::ArchiveSource& source,
                                                                        const services::UnpackLimits& limits);

}  // namespace hd::extensions

// The analysis of an uploaded Plesk backup (a tar, plain or gzip) into an import plan (source
// "upload") in one streamed pass: every regular file's name is kept, the content only of the
// XML documents the layouts read, and each SQL zip under a "databases/" directory is read as it
// passes (in an unlinked temporary file) so only its dumps stay. Two layouts: the migration dump
// (one top-level document per client, a dump per domain under "domains/") and the per-client
// tree of "info.xml" files.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "services/archive.hpp"
#include "services/importer/plesk/plan.hpp"

namespace hd::services::plesk {

// Bounds of one analysis; each overrun ends it with its own text.
struct BackupLimits {
  std::uint64_t maxEntries = 1'000'000;                        // archive entries of any kind
  std::uint64_t maxDocumentBytes = std::uint64_t{16} << 20;    // one kept XML document
  std::uint64_t maxKeptBytes = std::uint64_t{256} << 20;       // kept documents and dumps together
  std::uint64_t maxReadBytes = std::uint64_t{64} << 30;        // unpacked bytes read, zip members included
};

struct BackupOptions {
  BackupLimits limits{};
  bool keepDumpContents = false;  // the SQL of each dump; else only its database name
  std::string tempDir;            // where a zip is held while it is read; empty: TMPDIR, else /tmp
};

// What the pass keeps: names in archive order (a repeated name keeps its first place), the
// documents the layouts read and the outcome of every SQL zip.
struct BackupIndex {
  std::vector<std::string> names;
  std::unordered_set<std::string> present;
  std::map<std::string, std::string, std::less<>> documents;
  std::map<std::string, Result<std::vector<SQLDump>>, std::less<>> zips;
};

Result<ImportPlan> AnalyzeBackup(const services::ArchiveSource& source, const BackupOptions& options,
                                 const CancelToken& cancel);

// The plan of an index already read (both layouts).
Result<ImportPlan> planFromBackupIndex(const BackupIndex& index);

// True after appending one customer when `document` is a migration dump with a named client.
bool parsePlesk18MigrationDump(std::string_view document, const BackupIndex& index, ImportPlan& plan);

// The dumps of the ".sql" members of the zip open at `fd`, in the zip directory's order.
// `keepContent` false keeps the names only; every member is still read whole.
struct ZipBudget {
  bool keepContent = false;
  std::uint64_t readLeft = 0;  // unpacked bytes this zip may still read
  std::uint64_t keptLeft = 0;  // bytes of dumps it may still keep
  const CancelToken* cancel = nullptr;
};
inline constexpr std::string_view kBackupLimitKind = "backup_limit";
Result<std::vector<SQLDump>> extractSQLFromZip(int fd, ZipBudget& budget);

}  // namespace hd::services::plesk

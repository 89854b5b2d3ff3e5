// The Plesk backup analysis over a generated gzip backup (2 GiB by default): 500 domains in
// the per-client layout, each with its info.xml and a SQL zip, and one large content.tgz of
// random bytes (the decompressor's slowest case). The archive is written to a temporary file
// first and read back in 1 MiB pieces; prints the speed and the memory growth of the analysis.
// Goals: at least 100 MB/s, memory growth under 64 MiB.
// Usage: hostdeck-bench-plesk-backup [MiB of content] [domains] [temp dir]
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "services/importer/plesk/backup.hpp"

using namespace hd;
using hd::bench::appendArchive;
using hd::bench::statusKiB;

namespace {

// Builds a one-file zip in memory: libarchive hands its output to appendArchive, with `out` as the
// callback's target, and the finished bytes are returned for the caller to store as an entry of
// the backup.
std::string smallZip(const std::string& db) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(a, &out, nullptr, appendArchive, nullptr);
  std::string sql = fmt::format("CREATE TABLE {}_t (id int);\nINSERT INTO {}_t VALUES (1);\n", db, db);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, (db + ".sql").c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(sql.size()));
  archive_write_header(a, e);
  archive_write_data(a, sql.data(), sql.size());
  archive_entry_free(e);
  // Closing writes the zip's central directory into `out`; before this the bytes are no complete
  // zip.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Streams the entries straight to the file in a fixed order: the clients' info, then each domain's
// info and database zip, and the large content last. Nothing but the entry at hand is held in
// memory.
void writeBackup(const std::string& path, long contentMiB, int domains) {
  struct archive* a = archive_write_new();
  // A ustar size field ends just short of 8 GiB, which bounds the content entry; the default of 2
  // GiB fits.
  archive_write_set_format_ustar(a);
  archive_write_add_filter_gzip(a);
  // Level 1 is gzip's quick end; the random content would hardly shrink at a higher one.
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_open_filename(a, path.c_str());
  // Writes the header alone. The caller must follow it with exactly `size` bytes, which lets the
  // large entry be written block by block while add() does both steps for small ones.
  auto header = [&](const std::string& name, std::int64_t size) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    archive_write_header(a, e);
    archive_entry_free(e);
  };
  auto add = [&](const std::string& name, const std::string& data) {
    header(name, static_cast<std::int64_t>(data.size()));
    archive_write_data(a, data.data(), data.size());
  };
  // One more than the division gives, so a partial last group has its client: 505 domains need c0
  // to c50. With 500 the last domain is under c49, and c50 has none.
  for (int c = 0; c < domains / 10 + 1; ++c)
    add(fmt::format("clients/c{}/info.xml", c),
        fmt::format("<data><gen_info><fname>F{}</fname><lname>L</lname><email>c{}@example.com</email></gen_info></data>", c, c));
  for (int d = 0; d < domains; ++d) {
    std::string dir = fmt::format("clients/c{}/domains/d{}.example", d / 10, d);
    std::string mail;
    for (int m = 0; m < 20; ++m)
      mail += fmt::format("<mailname><name>u{}</name><password>pw{}</password><mailbox><quota>1048576</quota></mailbox></mailname>", m, m);
    add(dir + "/info.xml", fmt::format("<data><mail>{}</mail><databases><database><name>db{}</name><user><login>u</login>"
                                       "<password>p</password></user></database></databases></data>",
                                       mail, d));
    add(dir + "/databases/db.zip", smallZip(fmt::format("db{}", d)));
  }
  // MiB to bytes: 2048 becomes 2,147,483,648. As a multiple of 1 MiB it is filled exactly by the
  // whole blocks written below.
  std::int64_t size = contentMiB << 20;
  header("clients/c0/domains/d0.example/content.tgz", size);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  // The start value must not be 0, since the shifts and xors would then yield only zeros. Being
  // fixed, it gives the same content on every run.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::int64_t done = 0; done < size; done += 1 << 20) {
    // The state carries on from block to block, so the blocks differ and gzip finds no repeats to
    // shorten.
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    archive_write_data(a, block.data(), 1 << 20);
  }
  // Closing writes the tar's end and flushes gzip; main takes the file's size and reads it only
  // after that.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

int main(int argc, char** argv) {
  long contentMiB = argc > 1 ? std::atol(argv[1]) : 2048;
  int domains = argc > 2 ? std::atoi(argv[2]) : 500;
  std::string dir = argc > 3 ? argv[3] : "/tmp";
  // The process id keeps two runs at once from writing the same file.
  std::string path = fmt::format("{}/hostdeck-bench-backup-{}.tgz", dir, ::getpid());
  writeBackup(path, contentMiB, domains);
  struct stat st{};
  ::stat(path.c_str(), &st);

  FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<char> buf(1 << 20);
  // Each call refills the one buffer, so a returned view holds only until the next call. An empty
  // view means the end of the file; a read error is reported once no bytes come with it.
  services::ArchiveSource source = [&]() -> Result<std::string_view> {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0 && std::ferror(f)) return fail("read error");
    return std::string_view(buf.data(), n);
  };
  // Taken after the backup is written and the read buffer allocated, so neither counts as growth
  // of the resident size.
  long before = statusKiB("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  auto plan = services::plesk::AnalyzeBackup(source, {}, CancelToken::none());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // VmHWM is the peak since the process began, so a higher peak from writing the backup would show
  // in the growth as well.
  long peak = statusKiB("VmHWM:");
  std::fclose(f);
  // Removed before the result is checked, so a failed analysis leaves no large file behind.
  std::remove(path.c_str());
  if (!plan) {
    std::fprintf(stderr, "analysis failed: %s\n", plan.error().msg.c_str());
    return 1;
  }
  std::size_t sites = 0;
  for (const auto& c : plan->Customers) sites += c.Sites.size();
  // The speed counts compressed bytes as stored, in units of 10^6: an archive of 2,150 MB analysed
  // in 10 s gives 215 MB/s. Memory is in MiB, from KiB.
  double mbps = static_cast<double>(st.st_size) / 1e6 / secs;
  double growthMiB = static_cast<double>(peak - before) / 1024.0;
  std::printf("archive %.1f MB, %zu customers, %zu sites: %.2f s, %.0f MB/s, memory growth %.1f MiB\n",
              static_cast<double>(st.st_size) / 1e6, plan->Customers.size(), sites, secs, mbps, growthMiB);
  bool okSpeed = mbps >= 100, okMem = growthMiB < 64;
  std::printf("speed %s (goal >= 100 MB/s), memory %s (goal < 64 MiB)\n", okSpeed ? "ok" : "MISSED", okMem ? "ok" : "MISSED");
  // Missing either goal gives 2; a failed analysis has already returned 1.
  return okSpeed && okMem ? 0 : 2;
}

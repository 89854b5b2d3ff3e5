// The Plesk analysis over canned source answers (no SSH): 10,000 domains of 1,000 clients,
// 50,000 mailboxes, 500,000 DNS records and the rest in proportion, each mailbox's two file
// reads answered at once. Prints the time per analysis; the goal is a plan in under 2 s.
// Usage: hostdeck-bench-plesk-analysis [domains] [mailboxes] [dns records] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <time.h>

#include <fmt/format.h>

#include "services/importer/plesk/analyze_ssh.hpp"

namespace {

using namespace hd;
using namespace hd::services::plesk;

// Answers from memory: a command is looked up by its exact text, and one that has no canned answer
// falls through to the pattern checks in run(), tried in order, and at last to a failure.
class PleskBenchShell : public PleskShell {
 public:
  void answer(std::string_view statement, std::string out) {
    // The key is the whole command line, built with an empty first argument as sudoPrefix() is
    // empty here too, so it must equal the analysis's command character for character.
    answers_[psaQueryCommand("", statement)] = std::move(out);
  }
  Result<std::string> run(std::string_view command, std::size_t) override {
    auto it = answers_.find(std::string(command));
    if (it != answers_.end()) return it->second;
    // The mailbox files are matched by path and ending, which spares an entry per mailbox: a
    // user_prefs read gets a score, a read of another file there fails with an empty stderr.
    if (command.starts_with("cat '/var/qmail/")) {
      if (command.ends_with("user_prefs' 2>/dev/null")) return std::string("required_score 5.0\n");
      return fail("SSH run: exit status 1 (stderr: )");
    }
    if (command.find("secret_key") != std::string_view::npos) return std::string("0123456789abcdef\n");
    // A statement without a canned answer is an error, not an empty result, so a plan comes out
    // only if the analysis tolerates it.
    return fail("SSH run: exit status 1 (stderr: ERROR 1146)");
  }
  std::string sudoPrefix() const override { return ""; }

 private:
  std::unordered_map<std::string, std::string> answers_;
};

// CPU seconds of this thread: beside the wall time, the figure a busy machine does not inflate.
double pleskBenchCPU() {
  // The clock leaves out time spent blocked and work done on other threads; only the difference of
  // two calls is used.
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int domains = argc > 1 ? std::atoi(argv[1]) : 10000;
  int mailboxes = argc > 2 ? std::atoi(argv[2]) : 50000;
  int records = argc > 3 ? std::atoi(argv[3]) : 500000;
  int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  // With fewer than 10 domains the division gives 0; the floor of 1 keeps `d % clients` below
  // defined.
  int clients = std::max(1, domains / 10);

  PleskBenchShell shell;
  std::string out;
  for (int c = 1; c <= clients; ++c)
    out += fmt::format("{}\tlogin{}\tCompany {}\tFirst Last{}\tc{}@example.com\tclient\t0\n", c, c, c, c, c);
  shell.answer(kStmtClients, out);
  out.clear();
  std::string roots, php;
  for (int d = 1; d <= domains; ++d) {
    // The owner stays within 1..clients: of 1,000 clients, domain 999 goes to client 1000 and
    // domain 1000 to client 1.
    out += fmt::format("{}\tdomain{}.example\t{}\n", d, d, 1 + d % clients);
    roots += fmt::format("{}\tdomain{}.example\t/var/www/vhosts/domain{}.example/httpdocs\t0\n", d, d, d);
    php += fmt::format("domain{}.example\tplesk-php82-fastcgi\n", d);
  }
  shell.answer(kStmtDomains, out);
  shell.answer(kStmtDocRoots, roots);
  shell.answer(kStmtPHP, php);
  out.clear();
  std::string fwd;
  for (int m = 1; m <= mailboxes; ++m) {
    int d = 1 + m % domains;
    out += fmt::format("user{}\t{}\t$5$salt$hash{}\tcrypt\t1048576\n", m, d, m);
    // Every fifth mailbox also forwards, 10,000 of the default 50,000.
    if (m % 5 == 0) fwd += fmt::format("user{}\t{}\tfwd{}@elsewhere.example\n", m, d, m);
  }
  shell.answer(kStmtMailboxes, out);
  shell.answer(kStmtForwarders, fwd);
  out.clear();
  // `r % 250` keeps the last octet within 0..249. These rows name their domain by its name, where
  // the mailbox rows carry its id.
  for (int r = 1; r <= records; ++r)
    out += fmt::format("A\thost{}\t192.0.2.{}\t3600\tdomain{}.example\n", r, r % 250, 1 + r % domains);
  shell.answer(kStmtDNS, out);
  out.clear();
  std::string dbs, ftp, cron;
  for (int d = 1; d <= domains; ++d) {
    dbs += fmt::format("db{}\t{}\tdbuser{}\tpw{}\tplain\n", d, d, d, d);
    ftp += fmt::format("ftp{}\tpw{}\t/var/www/vhosts/domain{}.example/httpdocs\t{}\n", d, d, d, d);
    cron += fmt::format("0\t*\t*\t*\t*\tphp cron{}.php\t{}\n", d, d);
  }
  shell.answer(kStmtDatabases, dbs);
  shell.answer(kStmtFTP, ftp);
  shell.answer(kStmtCron, cron);

  std::vector<double> ms, cpuMs;
  std::size_t sites = 0, mails = 0, dns = 0;
  // The answers were built once above, so formatting them is not timed, and each run analyses the
  // same input.
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto c0 = pleskBenchCPU();
    auto plan = analyzePleskShell(shell, "src.example");
    auto c1 = pleskBenchCPU();
    auto t1 = std::chrono::steady_clock::now();
    if (!plan) {
      std::fprintf(stderr, "analysis: %s\n", plan.error().msg.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cpuMs.push_back((c1 - c0) * 1000);
    // Reset per run, so the printed totals describe the last plan and not the sum of all runs.
    sites = mails = dns = 0;
    for (const auto& c : plan->Customers)
      for (const auto& s : c.Sites) {
        ++sites;
        mails += s.Mailboxes.size();
        dns += s.DNSRecords.size();
      }
  }
  // Wall and CPU times are sorted apart, so their medians may come from different runs. Of 5 runs
  // the median is index 2; an even count takes the upper middle one.
  std::sort(ms.begin(), ms.end());
  std::sort(cpuMs.begin(), cpuMs.end());
  double median = ms[ms.size() / 2];
  std::printf(
      "plesk analysis: %zu sites, %zu mailboxes, %zu DNS records: median %.0f ms, worst %.0f ms (goal < 2000 ms); "
      "CPU median %.0f ms, worst %.0f ms\n",
      sites, mails, dns, median, ms.back(), cpuMs[cpuMs.size() / 2], cpuMs.back());
  // Only the wall median decides the exit code: 2 is a missed goal, against 1 for a failed
  // analysis.
  return median < 2000 ? 0 : 2;
}

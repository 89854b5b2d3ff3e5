// The ceiling of what any text the nginx check accepts costs nginx a request, shown on a
// generated table in a real nginx: a row per construct at the largest size the check accepts
// (class members, a group's optional turns, alternation width, lookarounds, group nesting,
// patterns on the URI and on cookies, file tests, built values), each in the loop form of
// eleven turns (the first and nginx's 10 internal redirects), sent 8 KiB URIs and cookies
// of several shapes and lengths (the costliest is just below a pattern's limit) and the
// requests built to make its patterns backtrack most; nginx's own CPU and minor page faults per
// request are measured (the mean of a few samples after one that warms it; faults beyond those
// of the loop alone). The review's texts are rows too: each is refused now. The published rules
// and the honest bundles (honest_nginx_sets.hpp) are accepted controls.
//
// The test command's run reports the figures (tests time nothing); bench/nginx_ceiling.sh
// runs it with more samples and fails on any row above kCeilingMostMs or kCeilingMostFaults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nginx/directive_check.hpp"
#include "support/nginx_search.hpp"
#include "support/nginx_server.hpp"
#include "integration/sites/honest_nginx_sets.hpp"

namespace hd::test {
namespace {

using nginx::checkCustomerDirectives;

// The most CPU one request may cost nginx (ms), and the most minor page faults it may take
// beyond those of the loop of internal redirects alone.
constexpr double kCeilingMostMs = 25;
constexpr double kCeilingMostFaults = 64;

std::string ceilingRepeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += s;
  return out;
}

// Every turn of a request runs `body` again: the URI rewritten to itself until nginx stops
// at its 10th change.
std::string ceilingLoop(const std::string& body) { return "location / {\n" + body + "\nrewrite ^ $uri last;\n}"; }

std::string ceilingIf(const std::string& subject, const std::string& pattern) {
  return "if (" + subject + " ~ \"" + pattern + "\" ) { }\n";
}

// The largest n up to `most` whose text the check accepts (texts grow with n), 0 for none.
std::size_t ceilingLargest(const std::function<std::string(std::size_t)>& make, std::size_t most) {
  std::size_t lo = 0, hi = most;
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (!checkCustomerDirectives(make(mid))) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

struct CeilingRow {
  std::string name, text;
};

// Constructs at the largest size the check accepts, each in the loop.
std::vector<CeilingRow> ceilingConstructs() {
  struct Construct {
    const char* name;
    std::function<std::string(std::size_t)> make;
    std::size_t most;
  };
  const auto items = [](std::size_t n, const std::function<std::string(std::size_t)>& item, const std::string& sep = "") {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += (k ? sep : "") + item(k);
    return out;
  };
  const auto hex = [](std::size_t k) { return fmt::format("\\x{{{:02x}}}", 0x80 + k % 128); };
  const Construct constructs[] = {
      {"class members", [&](std::size_t n) { return ceilingLoop(ceilingIf("$uri", "^/[^" + items(n, hex) + "]*$")); },
       1000},
      {"optional turns of a group",
       [](std::size_t n) { return ceilingLoop(ceilingIf("$uri", "^/(a+?){0," + std::to_string(n) + "}b{0,8}$")); }, 5000},
      {"alternation width",
       [&](std::size_t n) {
         return ceilingLoop(ceilingIf("$uri", "^/(?:" + items(n, [](std::size_t k) { return "b" + std::to_string(k); }, "|") +
                                                  "|a)*z"));
       },
       2000},
      {"lookarounds",
       [](std::size_t n) { return ceilingLoop(ceilingIf("$uri", "^/(?:" + ceilingRepeat("(?=a)(?<=[a/])", n) + "a)*z")); },
       1000},
      {"word boundaries",
       [](std::size_t n) {
         return ceilingLoop(ceilingIf("$uri", "^/(?:" + ceilingRepeat("\\b", n) + ".|" + ceilingRepeat("\\B", n) + ".)*z"));
       },
       1000},
      // Eight in each branch, charged nothing, cost 11.6 ms.
      {"eight word boundaries",
       [](std::size_t n) {
         return ceilingLoop(ceilingRepeat(ceilingIf("$uri", "^/(?:\\b\\b\\b\\b\\b\\b\\b\\b.|\\B\\B\\B\\B\\B\\B\\B\\B.)*z"), n));
       },
       1},
      {"group nesting",
       [](std::size_t n) {
         return ceilingLoop(ceilingIf("$uri", "^/" + ceilingRepeat("(", n) + "a" + ceilingRepeat(")", n) + "*z"));
       },
       250},
      {"group nesting without capture",
       [](std::size_t n) {
         return ceilingLoop(ceilingIf("$uri", "^/" + ceilingRepeat("(?:", n) + "a" + ceilingRepeat(")", n) + "*z"));
       },
       250},
      {"patterns on the URI", [](std::size_t n) { return ceilingLoop(ceilingRepeat(ceilingIf("$uri", "^/[a-z]*z"), n)); },
       100},
      {"unanchored patterns on the URI",
       [](std::size_t n) { return ceilingLoop(ceilingRepeat(ceilingIf("$uri", "a[a-z.]*z"), n)); }, 100},
      {"patterns on cookies",
       [](std::size_t n) { return ceilingLoop(ceilingRepeat(ceilingIf("$http_cookie", "(a|aa)*z"), n)); }, 100},
      {"lazy scans", [](std::size_t n) { return ceilingLoop(ceilingRepeat(ceilingIf("$uri", "^/.+?.{0,8}$"), n)); }, 100},
      {"literal run",
       [](std::size_t n) { return ceilingLoop(ceilingIf("$uri", ceilingRepeat("a", n) + "b")); }, 4000},
      {"file tests",
       [](std::size_t n) {
         std::string ifs;
         for (std::size_t k = 16; k < n; ++k) ifs += "if (-f $document_root/f" + std::to_string(k) + ") { }\n";
         std::string tries = "try_files";
         for (std::size_t k = 0; k < std::min<std::size_t>(n, 16); ++k) tries += " /f" + std::to_string(k);
         return "location / {\n" + ifs + tries + " $uri;\n}";
       },
       200},
      {"built values", [](std::size_t n) { return ceilingLoop(ceilingRepeat("set $a $uri;\n", n)); }, 200},
      // Each walks every segment of the URI's path; its last redirects to the URI again.
      {"file tests of the URI",
       [](std::size_t n) {
         std::string tries = "location / { try_files $uri";
         for (std::size_t k = 1; k < n; ++k) tries += " $uri.t" + std::to_string(k);
         return tries + " $uri; }";
       },
       16},
      {"tests of a query argument",
       [](std::size_t n) { return ceilingLoop(ceilingRepeat("if ($arg_a) { }\n", n)); }, 250},
      {"tests of the resolved root",
       [](std::size_t n) { return ceilingLoop(ceilingRepeat("if ($realpath_root) { }\n", n)); }, 250},
      // The budgets of built values and of patterns together.
      {"tests of the resolved root beside patterns",
       [](std::size_t n) {
         return ceilingLoop(ceilingRepeat("if ($realpath_root) { }\n", n) + ceilingRepeat(ceilingIf("$uri", "a[a-z.]*z"), 10));
       },
       250},
  };
  std::vector<CeilingRow> rows;
  for (const auto& c : constructs) {
    const std::size_t n = ceilingLargest(c.make, c.most);
    if (n > 0) rows.push_back({fmt::format("{} ({})", c.name, n), c.make(n)});
  }
  return rows;
}

// The published rules of common applications (WordPress, Drupal, precompressed files) in one text.
const std::string& ceilingPublished() {
  static const std::string text = [] {
    std::string rules;
    for (const auto& set : publishedNginxRules()) rules += set.text;
    return honestSite(rules);
  }();
  return text;
}

// The review's texts, each accepted before.
std::vector<CeilingRow> ceilingReviewRows() {
  return {
      {"1,300 property items in a greedy scan",
       ceilingLoop(ceilingIf("$uri", "^/[^" + ceilingRepeat("\\pN", 1300) + "]*$"))},
      {"63 runs of \\X", ceilingRepeat(ceilingIf("$uri", "^/\\X*$"), 63)},
      {"a property alone", ceilingLoop(ceilingIf("$uri", "^/\\pL*$"))},
      {"try_files of 21,000 files", "location / { try_files" + ceilingRepeat(" /a", 21000) + " /loop; }"},
      {"index of 30,000 names", "index" + ceilingRepeat(" a", 30000) + ";"},
      {"40 sets of $uri", ceilingLoop(ceilingRepeat("set $a $uri;\n", 40))},
      // Each within the old bound of built values: 421-654 minor page faults a request.
      {"22 sets of $uri", ceilingLoop(ceilingRepeat("set $a $uri;\n", 22))},
      {"10 tests of $request_filename with suffixes", ceilingLoop([] {
         std::string ifs;
         for (int k = 0; k < 10; ++k) ifs += "if (-e $request_filename.t" + std::to_string(k) + ") { }\n";
         return ifs;
       }())},
      {"250 tests of $arg_a", ceilingLoop(ceilingRepeat("if ($arg_a) { }\n", 250))},
      {"250 tests of $realpath_root", ceilingLoop(ceilingRepeat("if ($realpath_root) { }\n", 250))},
      {"22 tests of $realpath_root beside 10 patterns",
       ceilingLoop(ceilingRepeat("if ($realpath_root) { }\n", 22) + ceilingRepeat(ceilingIf("$uri", "a[a-z.]*z"), 10))},
  };
}

// Requests of 8 KiB URIs and cookies, of several shapes and lengths, to `host`.
std::vector<std::string> ceilingRequests(const std::string& text, const std::string& host) {
  std::set<std::string> out;
  const std::string units[] = {"a", "a.", "ab/", "wp-content/uploads-", "%20a"};
  for (const auto& unit : units)
    for (std::size_t length = 7900; length >= 120; length /= 2) {
      const std::string run = ceilingRepeat(unit, length / unit.size());
      out.insert("GET /" + run + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      // A run that a greedy class scans whole before the pattern matches at once.
      out.insert("GET /" + run + "z HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      // A query that each read of an argument scans.
      out.insert("GET /?" + run + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      out.insert("GET / HTTP/1.1\r\nHost: " + host + "\r\n" + ceilingRepeat("Cookie: " + run + "\r\n", 3) +
                 "Connection: close\r\n\r\n");
    }
  for (auto& r : nginxSearchCostlyRequests(text, host)) out.insert(std::move(r));
  return {out.begin(), out.end()};
}

// What one request costs nginx: the mean of its samples, in CPU and in minor page faults
// (memory a request built that the allocator handed back to the kernel faults in again).
struct CeilingCost {
  double ms = 0, faults = 0;
};
CeilingCost ceilingMeasure(NginxSite& site, const std::string& request, int samples) {
  site.exchange(request);  // memory a text needs once stays with nginx
  CeilingCost c;
  for (int k = 0; k < samples; ++k) {
    const auto cpu = site.cpuNanoseconds();
    const auto faults = site.minorFaults();
    site.exchange(request);
    c.ms += static_cast<double>(site.cpuNanoseconds() - cpu) / 1e6;
    c.faults += static_cast<double>(site.minorFaults() - faults);
  }
  c.ms /= samples;
  c.faults /= samples;
  return c;
}

// A folder chain as deep as a path nginx can test holds (4,096 bytes), made in site `site`'s
// root: "/d/d/d/…".
std::string ceilingDeepChain(const NginxSite& site, std::size_t site_) {
  const std::string root = site.homes() + "/site" + std::to_string(site_) + "/public_html";
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::string uri;
  while (at >= 0 && root.size() + uri.size() + 2 < 4000) {
    ::mkdirat(at, "d", 0755);
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
    uri += "/d";
  }
  if (at >= 0) ::close(at);
  return uri;
}

TEST(CostCeiling, NoAcceptedTextCostsARequestMoreThanTheCeiling) {
  if (!NginxSite::available()) GTEST_SKIP() << NginxSite::kUnavailable;
  for (const auto& row : ceilingReviewRows())
    EXPECT_TRUE(checkCustomerDirectives(row.text).has_value()) << "the review's row was accepted: " << row.name;
  // The loop alone: what every row's faults are counted beyond.
  std::vector<CeilingRow> rows = {{"the loop alone", ceilingLoop("")}};
  for (auto& row : ceilingConstructs()) rows.push_back(std::move(row));
  rows.push_back({"the published rules", ceilingPublished()});
  for (const auto& set : honestNginxBundles()) rows.push_back({std::string("honest: ") + set.name, set.text});
  rows.push_back({"3 sets of $uri", ceilingLoop(ceilingRepeat("set $a $uri;\n", 3))});
  std::vector<std::string> texts;
  for (const auto& row : rows) {
    EXPECT_FALSE(checkCustomerDirectives(row.text).has_value()) << row.name << ": " << *checkCustomerDirectives(row.text);
    texts.push_back(nginx::limitedDirectives(row.text).value_or(row.text));
  }
  const char* samplesEnv = std::getenv("HOSTDECK_NGINX_CEILING_SAMPLES");
  const int samples = samplesEnv ? std::max(1, std::atoi(samplesEnv)) : 2;
  NginxSite site;
  std::vector<std::pair<std::size_t, std::string>> refused;
  ASSERT_EQ(site.startSites(texts, refused, false), "");
  EXPECT_TRUE(refused.empty()) << refused.size() << " rows nginx refused, the first: " << refused.front().second;
  std::vector<std::string> over;
  double loopFaults = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto host = NginxSite::siteHost(i);
    auto requests = ceilingRequests(rows[i].text, host);
    // File tests walk every segment of the path they test.
    const std::string deep = ceilingDeepChain(site, i);
    for (const auto& tail : {std::string("/x"), "/" + std::string(8000 - deep.size(), 'x')})
      requests.push_back("GET " + deep + tail + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    CeilingCost worst, most;
    std::string worstRequest;
    for (const auto& req : requests) {
      const auto c = ceilingMeasure(site, req, samples);
      if (c.ms > worst.ms) worst = c, worstRequest = req.substr(0, req.find('\r'));
      most.faults = std::max(most.faults, c.faults);
    }
    if (i == 0) loopFaults = most.faults;
    const std::string line = fmt::format("ceiling: {:.2f} ms {:.0f} faults  {}  ({}…)", worst.ms, most.faults - loopFaults,
                                         rows[i].name, worstRequest.substr(0, 50));
    std::cout << line << std::endl;
    if (worst.ms > kCeilingMostMs || most.faults - loopFaults > kCeilingMostFaults) over.push_back(line);
  }
  if (samplesEnv) {
    EXPECT_TRUE(over.empty()) << over.size() << " rows above " << kCeilingMostMs << " ms or " << kCeilingMostFaults
                              << " faults, the first: " << over.front();
  }
}

// Every honest bundle is accepted and serves the ordinary URI shapes nginx takes, up to its 8
// KiB request line, but the rows noted: no match reaches its limit (nginx would answer 500).
// Also the published rules all in one text.
TEST(CostCeiling, HonestBundlesServeEveryURINginxTakes) {
  if (!NginxSite::available()) GTEST_SKIP() << NginxSite::kUnavailable;
  std::vector<HonestNginxSet> sets = honestNginxBundles();
  sets.push_back({"the published rules", ceilingPublished()});
  std::vector<std::string> texts;
  for (const auto& set : sets) {
    const auto refusal = checkCustomerDirectives(set.text);
    EXPECT_FALSE(refusal.has_value()) << set.name << ": " << *refusal;
    texts.push_back(nginx::limitedDirectives(set.text).value_or(""));
  }
  NginxSite site;
  std::vector<std::pair<std::size_t, std::string>> refused;
  ASSERT_EQ(site.startSites(texts, refused, false), "");
  ASSERT_TRUE(refused.empty()) << refused.front().second;
  // A URI's shape, at `length` bytes: its target and extra header lines.
  struct Shape {
    const char* name;
    std::function<std::pair<std::string, std::string>(std::size_t)> make;
  };
  const auto fill = [](const std::string& unit, std::size_t length) { return ceilingRepeat(unit, length / unit.size()); };
  const Shape shapes[] = {
      {"segments", [&](std::size_t n) { return std::pair{"/" + fill("ab/", n - 1), std::string()}; }},
      {"dotted segments", [&](std::size_t n) { return std::pair{"/assets" + fill("/v1.2.3", n - 14) + "/app.min.js", std::string()}; }},
      {"dotted names", [&](std::size_t n) { return std::pair{"/share/" + fill("pkg.", n - 12) + "tar.gz", std::string()}; }},
      {"a dot a byte", [&](std::size_t n) { return std::pair{"/" + fill("a.", n - 1), std::string()}; }},
      {".php", [&](std::size_t n) { return std::pair{fill("/wp-content", n - 10) + "/index.php", std::string()}; }},
      {"an upload", [&](std::size_t n) { return std::pair{"/wp-content/uploads/2024/05/" + std::string(n - 32, 'p') + ".jpg", std::string()}; }},
      {"long query", [&](std::size_t n) { return std::pair{"/search?" + fill("q=a.b/c&", n - 8), std::string()}; }},
      {"long cookie",
       [&](std::size_t n) { return std::pair{std::string("/"), "Cookie: " + fill("wordpress_logged_in_ab=1.2/3; ", n) + "\r\n"}; }},
  };
  // Not served yet: a pattern that tries again at every "." or "/" and scans the rest of the
  // URI from each (Drupal's "\\.(…|.*sql|…)…", WordPress's "wp-.*.php") needs steps by the
  // square of the URI's length, and a text's share of a request's budget is not that on the
  // longest URIs: nginx answers 500 ("\\..*/.*\\.php$" is written in a linear form). The rest
  // of each row is served.
  const std::map<std::string, std::set<std::string>> notServedYet = {
      {"WordPress",
       {"segments@8100", "dotted segments@8100", "dotted names@8100", "a dot a byte@2048", "a dot a byte@8100",
        "an upload@8100", "long query@8100"}},
      {"Drupal",
       {"dotted segments@600", "dotted segments@2048", "dotted segments@8100",
        "dotted names@600", "dotted names@2048", "dotted names@8100", "a dot a byte@600", "a dot a byte@2048",
        "a dot a byte@8100"}},
      {"precompressed files", {"a dot a byte@8100"}},
      {"Joomla", {"segments@8100", "dotted segments@8100", "dotted names@8100", "a dot a byte@8100"}},
      {"Nextcloud", {"dotted segments@8100", "dotted names@8100", "a dot a byte@8100"}},
      {"caching, compression and headers", {"a dot a byte@8100"}},
      {"CORS and redirects", {"a dot a byte@8100"}},
      {"the published rules",
       {"segments@2048", "segments@8100", "dotted segments@2048", "dotted segments@8100", "dotted names@600",
        "dotted names@2048", "dotted names@8100", "a dot a byte@120", "a dot a byte@600", "a dot a byte@2048",
        "a dot a byte@8100", "an upload@8100", "long query@8100"}},
  };
  // Served: an answer of the site's own, not a limit's 500.
  for (std::size_t k = 0; k < sets.size(); ++k)
    for (const auto& shape : shapes)
      for (const std::size_t length : {120, 600, 2048, 8100}) {
        const auto [target, headers] = shape.make(length);
        const std::string answer = site.exchange("GET " + target + " HTTP/1.1\r\nHost: " + NginxSite::siteHost(k) + "\r\n" +
                                                 headers + "Connection: close\r\n\r\n");
        const int status = answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
        const auto known = notServedYet.find(sets[k].name);
        const bool served = known == notServedYet.end() ||
                            !known->second.contains(std::string(shape.name) + "@" + std::to_string(length));
        EXPECT_TRUE(served ? status > 0 && status != 500 && status != 400 && status != 414 : status == 500)
            << sets[k].name << ", " << shape.name << " of " << length << " bytes: " << status;
      }
}

}  // namespace
}  // namespace hd::test

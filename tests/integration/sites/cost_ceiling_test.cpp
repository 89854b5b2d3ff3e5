// The ceiling of what any text the nginx check accepts costs nginx a request, shown on a
// generated table in a real nginx: a row per construct at the largest size the check accepts
// (class members, a group's optional turns, alternation width, lookarounds, group nesting,
// patterns on the URI and on cookies, file tests, built values), each in the loop form of
// eleven turns (the first and nginx's 10 internal redirects), sent 8 KiB URIs and cookies
// of several shapes and lengths (the costliest is just below a pattern's limit) and the
// requests built to make its patterns backtrack most; nginx's own CPU per request is
// measured (the least of a few samples). The review's texts are rows too: each is refused
// now. The published rules of common applications are an accepted control.
//
// The test command's run reports the figures (tests time nothing); bench/nginx_ceiling.sh
// runs it with more samples and fails on any row above kCeilingMostMs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nginx/directive_check.hpp"
#include "support/nginx_search.hpp"
#include "support/nginx_server.hpp"

namespace hd::test {
namespace {

using nginx::checkCustomerDirectives;

// The most CPU one request may cost nginx (ms).
constexpr double kCeilingMostMs = 5;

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

// The published rules of common applications, each set on its own.
struct CeilingRuleSet {
  std::string name, text;
};
const std::vector<CeilingRuleSet>& ceilingPublishedSets() {
  static const std::vector<CeilingRuleSet> sets = {
      {"WordPress",
       "location ~* \\.(jpg|jpeg|png|gif|ico|css|js|svg|woff|woff2|ttf|eot)$ { expires 30d; }\n"
       "location ~* /(?:uploads|files)/.*\\.php$ { deny all; }\n"
       "location ~ /\\.(?!well-known\\/) { deny all; }\n"
       "if ($http_cookie ~* \"comment_author|wordpress_[a-f0-9]+|wp-postpass|wordpress_no_cache|wordpress_logged_in\") "
       "{ set $skip_cache 1; }\n"
       "if ($request_uri ~* \"/wp-admin/|/xmlrpc.php|wp-.*.php|/feed/|index.php|sitemap(_index)?.xml\") { set $skip_cache 1; }\n"
       "location ~ ^/(?:wp-config\\.php|readme\\.html|license\\.txt)$ { deny all; }\n"
       "rewrite ^/sitemap_index\\.xml$ /index.php?sitemap=1 last;\n"
       "rewrite ^/([^/]+?)-sitemap([0-9]+)?\\.xml$ /index.php?sitemap=$1&sitemap_n=$2 last;\n"
       "rewrite ^/wp-admin$ /wp-admin/ permanent;\n"},
      {"Drupal",
       "location ~ \\..*/.*\\.php$ { return 403; }\n"
       "location ~ ^/sites/.*/private/ { return 403; }\n"
       "location ~ ^/sites/[^/]+/files/.*\\.php$ { deny all; }\n"
       "location ~* ^/.well-known/ { allow all; }\n"
       "location ~ (^|/)\\. { return 403; }\n"
       "location ~ ^/sites/.*/files/styles/ { expires max; }\n"
       "location ~* \"\\.(engine|inc|install|make|module|profile|po|sh|.*sql|theme|twig|tpl(\\.php)?|xtmpl|yml)(~|\\.sw[op]|"
       "\\.bak|\\.orig|\\.save)?$|^(\\.(?!well-known).*|Entries.*|Repository|Root|Tag|Template|composer\\.(json|lock)|"
       "web\\.config)$|^#.*#$|\\.php(~|\\.sw[op]|\\.bak|\\.orig|\\.save)$\" { deny all; }\n"},
      {"precompressed files",
       "location ~* \\.(?:css|js|svg|html|xml|json|txt)$ { gzip_static on; }\n"
       "gzip_disable \"MSIE [1-6]\\.\";\n"},
  };
  return sets;
}

// A set of published rules with the site's front controller: the rest goes to /index.php,
// which the site's own handler answers.
std::string ceilingSite(const std::string& rules) {
  return rules + "location / { try_files $uri $uri/ /index.php?$args; }\nlocation = /index.php { return 204; }\n";
}

// The published rules of common applications (WordPress, Drupal, precompressed files) in one text.
const std::string& ceilingPublished() {
  static const std::string text = [] {
    std::string rules;
    for (const auto& set : ceilingPublishedSets()) rules += set.text;
    return ceilingSite(rules);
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
      {"1,000 optional turns of a group", ceilingLoop(ceilingIf("$uri", "^/(a+?){0,1000}b{0,8}$"))},
      {"try_files of 21,000 files", "location / { try_files" + ceilingRepeat(" /a", 21000) + " /loop; }"},
      {"index of 30,000 names", "index" + ceilingRepeat(" a", 30000) + ";"},
      {"40 sets of $uri", ceilingLoop(ceilingRepeat("set $a $uri;\n", 40))},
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

TEST(CostCeiling, NoAcceptedTextCostsARequestMoreThanTheCeiling) {
  if (!NginxSite::available()) GTEST_SKIP() << NginxSite::kUnavailable;
  for (const auto& row : ceilingReviewRows())
    EXPECT_TRUE(checkCustomerDirectives(row.text).has_value()) << "the review's row was accepted: " << row.name;
  std::vector<CeilingRow> rows = ceilingConstructs();
  rows.push_back({"the published rules", ceilingPublished()});
  rows.push_back({"10 sets of $uri", ceilingLoop(ceilingRepeat("set $a $uri;\n", 10))});
  std::vector<std::string> texts;
  for (const auto& row : rows) {
    EXPECT_FALSE(checkCustomerDirectives(row.text).has_value()) << row.name;
    texts.push_back(nginx::limitedDirectives(row.text).value_or(row.text));
  }
  const char* samplesEnv = std::getenv("HOSTDECK_NGINX_CEILING_SAMPLES");
  const int samples = samplesEnv ? std::max(1, std::atoi(samplesEnv)) : 3;
  NginxSite site;
  std::vector<std::pair<std::size_t, std::string>> refused;
  ASSERT_EQ(site.startSites(texts, refused, false), "");
  EXPECT_TRUE(refused.empty()) << refused.size() << " rows nginx refused, the first: " << refused.front().second;
  std::vector<std::string> over;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double worst = 0;
    std::string worstRequest;
    for (const auto& req : ceilingRequests(rows[i].text, NginxSite::siteHost(i))) {
      double least = 1e18;
      for (int k = 0; k < samples; ++k) {
        const auto before = site.cpuNanoseconds();
        site.exchange(req);
        least = std::min(least, static_cast<double>(site.cpuNanoseconds() - before) / 1e6);
        if (least <= worst) break;  // not the costliest: one sample will do
      }
      if (least > worst) worst = least, worstRequest = req.substr(0, req.find('\r'));
    }
    const std::string line = fmt::format("ceiling: {:.2f} ms  {}  ({}…)", worst, rows[i].name, worstRequest.substr(0, 50));
    std::cout << line << std::endl;
    if (worst > kCeilingMostMs) over.push_back(line);
  }
  if (samplesEnv) {
    EXPECT_TRUE(over.empty()) << over.size() << " rows above " << kCeilingMostMs << " ms, the first: " << over.front();
  }
}

// Ordinary long URIs through each set of published rules, alone and all in one text: which
// are served, and which reach a limit (500). A request's budget of steps is shared by every
// pattern of the text on each of its 11 turns (a site's backend can redirect any text 10
// times), and a pattern that tries at every "/" or "." takes several steps at each (a branch
// of an alternation is one): what some rules need on URIs of many segments or dots passes not
// only their share but a whole turn's budget. The steps a rule needs (PCRE2 10.42, the
// pattern as the panel writes it) are noted where a row is not served.
TEST(CostCeiling, ThePublishedRulesServeLongURIsTheyPassOver) {
  if (!NginxSite::available()) GTEST_SKIP() << NginxSite::kUnavailable;
  std::vector<std::string> texts;
  for (const auto& set : ceilingPublishedSets()) texts.push_back(ceilingSite(set.text));
  texts.push_back(ceilingPublished());
  const std::size_t all = texts.size() - 1;
  for (auto& text : texts) {
    ASSERT_FALSE(checkCustomerDirectives(text).has_value()) << text;
    text = nginx::limitedDirectives(text).value_or("");
  }
  NginxSite site;
  std::vector<std::pair<std::size_t, std::string>> refused;
  ASSERT_EQ(site.startSites(texts, refused, false), "");
  ASSERT_TRUE(refused.empty()) << refused.front().second;
  // An ordinary URI of `unit` repeated to `length` bytes ("/aaa…", "/a/b/c/…", "/a.a.a…"), or
  // a WordPress upload of that length.
  const auto uri = [](const std::string& unit, std::size_t length) {
    if (unit == "upload") return "/wp-content/uploads/2024/05/" + std::string(length - 32, 'p') + ".jpg";
    return "/" + ceilingRepeat(unit, (length - 1) / unit.size());
  };
  // 8 KiB: the longest URI a request line of nginx's default 8 KiB buffer carries.
  constexpr std::size_t k2 = 2048, k8 = 8100;
  // A set and a kind of URI, whether it is served at 2 KiB and at 8 KiB.
  struct Row {
    std::size_t site;
    std::string unit;
    bool served2, served8;
  };
  const std::size_t wordpress = 0, drupal = 1, precompressed = 2;
  const Row rows[] = {
      // WordPress: "^/([^/]+?)-sitemap…" takes a step a byte of "/aaa…" (8,100 at 8 KiB;
      // below 5,000 bytes PCRE2 skips a subject that lacks a pattern's last literal);
      // "/wp-admin/|…|wp-.*.php|…" 3 steps a "/" (6,152 at 2 KiB) and a step a byte past
      // "wp-" (2,082 on an upload of 2 KiB); the static files' "\.(jpg|…)$" 13 a "." (13,303
      // at 2 KiB, more than a turn's budget).
      {wordpress, "a", true, false},
      {wordpress, "a/", false, false},
      {wordpress, "a.", false, false},
      {wordpress, "upload", false, false},
      // Drupal: "(^|/)\." 3 steps a "/" (12,293 at 8 KiB); "\.(…|.*sql|…)…" scans the rest
      // of the URI at every "." (a million steps at 2 KiB), and "\..*/.*\.php$" above 5,000
      // bytes.
      {drupal, "a", true, true},
      {drupal, "a/", true, false},
      {drupal, "a.", false, false},
      {drupal, "upload", true, true},
      // Precompressed files: "\.(?:css|js|…)$" 7 steps a "." (7,165 at 2 KiB, 28,669 at 8 KiB,
      // where its limit is 4,981).
      {precompressed, "a", true, true},
      {precompressed, "a/", true, true},
      {precompressed, "a.", false, false},
      {precompressed, "upload", true, true},
      // All 19 rules in one text.
      {all, "a", true, false},
      {all, "a/", false, false},
      {all, "a.", false, false},
      {all, "upload", false, false},
  };
  // The status of a GET, 0 when nginx closed without one.
  const auto status = [&](std::size_t text, const std::string& target) {
    const std::string answer = site.exchange("GET " + target + " HTTP/1.1\r\nHost: " + NginxSite::siteHost(text) +
                                             "\r\nConnection: close\r\n\r\n");
    return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
  };
  // Served: an answer of the site's own (not a limit's 500, nor a request too long to read).
  const auto served = [](int s) { return s > 0 && s < 500 && s != 400 && s != 414; };
  // The control: a short URI is served.
  for (std::size_t k = 0; k <= all; ++k) EXPECT_TRUE(served(status(k, "/index.html"))) << k;
  for (const auto& row : rows)
    for (const auto& [length, expected] : {std::pair{k2, row.served2}, std::pair{k8, row.served8}}) {
      const int s = status(row.site, uri(row.unit, length));
      EXPECT_TRUE(expected ? served(s) : s == 500) << row.site << " " << row.unit << " " << length << ": " << s;
    }
}

}  // namespace
}  // namespace hd::test

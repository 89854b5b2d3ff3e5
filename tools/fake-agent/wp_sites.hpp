// WordPress as the discovery scan finds it on a site: a test places one at a document root
// (or takes it away), and the command route (POST /api/v1/system/run-command) answers the
// scan's find and WP-CLI reads from it. The command's words are unquoted as a POSIX shell
// would, so a root that was not quoted into one word is not recognised.
//
//   fake::placeWordPress(*agent, "/var/www/customers/web1", {.version = "6.5.3",
//                        .admins = {{"boss", "boss@example.com"}}});
//   fake::removeWordPress(*agent, "/var/www/customers/web1");
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

struct PlacedWordPress {
  std::string version = "6.5.3";
  std::string siteURL = "https://example.com";
  std::string title = "Found Blog";
  std::vector<std::pair<std::string, std::string>> admins;  // login, e-mail; none: empty lists
};

void placeWordPress(FakeAgent& agent, std::string documentRoot, PlacedWordPress wp = {});
void removeWordPress(FakeAgent& agent, const std::string& documentRoot);

// The words of a command line as a POSIX shell splits them (single and double quotes,
// backslashes); nullopt when a quote is left open.
std::optional<std::vector<std::string>> shellWords(std::string_view line);

// The run-command answer for the scan's commands; nullopt for any other command.
std::optional<Reply> wordpressSiteCommand(State& state, std::string_view command);

// A backup the migration route received: its text fields in order, the file part counted
// and hashed (SHA-256, lower-case hex) as it arrived, never kept.
struct MigratedBackup {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
};
std::vector<MigratedBackup> migratedBackups(FakeAgent& agent);
// The document roots of the installations `user` has on the agent that begin with `below`
// (a site's staging copies: the directory beside its root).
std::vector<std::string> wordpressCopiesOf(FakeAgent& agent, const std::string& user, const std::string& below);
// The WordPress export answers a generated dump of `bytes` (nullopt: the small built-in dump).
void setWordPressExportSize(FakeAgent& agent, std::optional<std::uint64_t> bytes);

}  // namespace hd::fake

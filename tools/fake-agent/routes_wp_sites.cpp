// The discovery scan's view of the agent: WordPress placed at document roots by tests.
#include <map>

#include "fake-agent/commands.hpp"
#include "fake-agent/wp_sites.hpp"

namespace hd::fake {

namespace {

// Keeps the WordPress sites that tests place, by document root, and answers shell commands from
// them as if find and WP-CLI had run. A command line goes through shellWords() and is then
// compared word by word in wordpressSiteCommand(), which replies or returns nullopt. These sites
// are separate from the installation records of the WordPress routes, so placing one here creates
// no record there.
struct WPSites {
  std::map<std::string, PlacedWordPress> byRoot;
};

// Logins and e-mails come out in the same order, so line n of one list belongs to line n of the
// other.
std::string wpSitesList(const PlacedWordPress& wp, bool emails) {
  std::string out;
  for (const auto& [login, email] : wp.admins) out += (emails ? email : login) + "\n";
  return out;
}

}  // namespace

void placeWordPress(FakeAgent& agent, std::string documentRoot, PlacedWordPress wp) {
  agent.withState([&](State& s) { s.get<WPSites>().byRoot[std::move(documentRoot)] = std::move(wp); });
}

void removeWordPress(FakeAgent& agent, const std::string& documentRoot) {
  agent.withState([&](State& s) { s.get<WPSites>().byRoot.erase(documentRoot); });
}

std::optional<std::vector<std::string>> shellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  // Tells an empty word from no word: '' yields one empty word, while a run of blanks yields none.
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (inWord) words.push_back(std::move(cur));
      cur.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    // Quotes do not end a word, so a'b c'd is the single word ab cd.
    if (ch == '\'') {
      auto end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      cur.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (ch == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        // Inside double quotes a backslash escapes only these four characters; before any other it
        // stays in the word.
        if (line[j] == '\\' && j + 1 < line.size() && std::string_view("\"\\$`").find(line[j + 1]) != std::string_view::npos)
          ++j;
        cur.push_back(line[j]);
      }
      if (j >= line.size()) return std::nullopt;
      i = j;
    } else if (ch == '\\' && i + 1 < line.size()) {
      cur.push_back(line[++i]);
    } else {
      cur.push_back(ch);
    }
  }
  if (inWord) words.push_back(std::move(cur));
  return words;
}

std::optional<Reply> wordpressSiteCommand(State& state, std::string_view command) {
  auto words = shellWords(command);
  if (!words) return std::nullopt;
  const auto& w = *words;
  const auto& sites = state.get<WPSites>().byRoot;
  // find ROOT -maxdepth 1 -name wp-config.php
  if (w.size() == 6 && w[0] == "find" && w[2] == "-maxdepth" && w[3] == "1" && w[4] == "-name" &&
      w[5] == "wp-config.php") {
    // A root without WordPress gives empty output, not an error.
    return commandOutput(sites.contains(w[1]) ? w[1] + "/wp-config.php\n" : std::string());
  }
  // sudo -u USER wp --path=ROOT SUBCOMMAND... 2>/dev/null
  if (w.size() >= 7 && w[0] == "sudo" && w[1] == "-u" && w[3] == "wp" && w[4].starts_with("--path=") &&
      w.back() == "2>/dev/null") {
    auto it = sites.find(w[4].substr(7));
    // The root is looked up before the subcommand, so an unknown root gets this error whatever was
    // asked.
    if (it == sites.end()) return commandOutput("", "Error: This does not seem to be a WordPress installation.", 1);
    std::string sub;
    // Joins the words between --path and the redirection with single spaces, such as core version.
    for (std::size_t i = 5; i + 1 < w.size(); ++i) sub += (sub.empty() ? "" : " ") + w[i];
    const auto& wp = it->second;
    if (sub == "core version") return commandOutput(wp.version + "\n");
    if (sub == "option get siteurl") return commandOutput(wp.siteURL + "\n");
    if (sub == "option get blogname") return commandOutput(wp.title + "\n");
    if (sub == "user list --role=administrator --field=user_login") return commandOutput(wpSitesList(wp, false));
    if (sub == "user list --role=administrator --field=user_email") return commandOutput(wpSitesList(wp, true));
  }
  return std::nullopt;
}

}  // namespace hd::fake

/*
 * Answers two shapes of shell line, a find probe and a sudo console read, without running a shell.
 * The line is split into words, matched by position and looked up through joomlaAtRoot. An
 * unmatched line gives nullopt, which keeps it apart from a matched line whose answer is an error.
 */
#include "fake-agent/routes_joomla.hpp"

#include "fake-agent/commands.hpp"
#include "fake-agent/routes_util.hpp"
#include "fake-agent/wp_sites.hpp"

namespace hd::fake {

std::optional<Reply> answerJoomlaCommand(Call& c, const std::string& command) {
  using util::str;
  auto words = shellWords(command);
  if (!words || words->empty()) return std::nullopt;
  const auto& w = *words;
  // find <root> -maxdepth 1 -name configuration.php
  if (w.size() == 6 && w[0] == "find" && w[2] == "-maxdepth" && w[3] == "1" && w[5] == "configuration.php") {
    auto* j = joomlaAtRoot(c, w[1]);
    // The lookup gets the root as sent; only the printed path is trimmed, so "/srv/a//" prints
    // "/srv/a/configuration.php".
    std::string root = w[1];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return commandOutput(j ? root + "/configuration.php\n" : "");
  }
  // sudo -u <user> php <root>/cli/joomla.php <command...> 2>/dev/null
  constexpr std::string_view kScript = "/cli/joomla.php";
  if (w.size() >= 6 && w[0] == "sudo" && w[1] == "-u" && w[3] == "php" && w[4].ends_with(kScript) &&
      w.back() == "2>/dev/null") {
    std::string root = w[4].substr(0, w[4].size() - kScript.size());
    auto* j = joomlaAtRoot(c, root);
    // An unknown root and a wrong user get the same answer.
    if (!j || str(*j, "at_user") != w[2]) return commandOutput("", "Joomla is not installed here", 1);
    std::string console;
    // Stops before the last word, the redirect, so "config:get sitename 2>/dev/null" becomes
    // "config:get sitename".
    for (std::size_t i = 5; i + 1 < w.size(); ++i) console += (console.empty() ? "" : " ") + w[i];
    if (console == "core:check-updates") return commandOutput(str(*j, "joomla_version") + "\n");
    if (console == "config:get sitename") return commandOutput(str(*j, "site_title") + "\n");
    if (console == "config:get live_site") return commandOutput(str(*j, "live_site") + "\n");
    return commandOutput("", "Command \"" + console + "\" is not defined.", 1);
  }
  return std::nullopt;
}

}  // namespace hd::fake

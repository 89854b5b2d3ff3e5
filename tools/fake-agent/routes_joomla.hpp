// The shell lines the panel's Joomla discovery sends to the command route, answered from
// the Joomla installations the agent holds (routes_apps.cpp): the probe
// "find '<root>' -maxdepth 1 -name configuration.php" and the console reads
// "sudo -u '<user>' php '<root>/cli/joomla.php' <command> 2>/dev/null". Quoted words are
// unquoted as a shell would ("'\''" inside a word is one quote).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

// The installation whose document root is `root` at path "/" (routes_apps.cpp).
const boost::json::object* joomlaAtRoot(Call& c, std::string_view root);

// The command route's answer for a discovery line; nullopt for any other command.
std::optional<Reply> answerJoomlaCommand(Call& c, const std::string& command);

}  // namespace hd::fake

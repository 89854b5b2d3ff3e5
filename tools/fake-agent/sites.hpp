// The fake agent's sites as other areas see them (routes_sites.cpp): the Linux users that
// have a site, and a site's removal with everything of its user, as the orphan routes need.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

std::vector<std::string> siteUsers(State& s);
// The ids of the cron jobs installed.
std::vector<std::uint64_t> cronJobIDs(State& s);
// False when the user has no site.
bool removeSiteOf(State& s, const std::string& user);

}  // namespace hd::fake

// Test knobs of the fake agent's mail area (routes_mail.cpp).
#pragma once
#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

// What the agent holds for mailboxes, by address (transports by domain, with their
// backend "host:port").
struct MailHoldings {
  std::map<std::string, std::string> mailboxes;         // address -> password as received
  std::map<std::string, std::string> storageMailboxes;  // address -> password as received
  std::set<std::string> virtualUsers;
  std::map<std::string, std::string> transports;
  std::map<std::string, std::string> proxyMaps;
  std::map<std::string, std::string> forwarders;  // source -> destination
  std::map<std::string, std::string> catchAlls;   // domain -> destination
  std::size_t gatewayReloads = 0;
};
MailHoldings mailHoldings(FakeAgent& agent);

}  // namespace hd::fake

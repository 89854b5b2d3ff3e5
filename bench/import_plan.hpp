// The import plan both import benchmarks store: ten sites a customer, each with a database,
// five mailboxes, a forwarder, two DNS records and an FTP login.
#pragma once
#include <string>

#include <fmt/format.h>

#include "services/importer/plesk/plan.hpp"

namespace hd::bench {

inline services::plesk::ImportPlan importBenchPlan(int sites) {
  namespace plesk = services::plesk;
  plesk::ImportPlan p;
  p.Source = "ssh";
  const int perCustomer = 10;
  for (int c = 0; c * perCustomer < sites; ++c) {
    plesk::CustomerPlan cp;
    cp.PleskLogin = fmt::format("client{}", c);
    cp.Email = cp.PleskLogin + "@example.com";
    for (int i = 0; i < perCustomer && c * perCustomer + i < sites; ++i) {
      plesk::SitePlan s;
      s.Domain = fmt::format("site{}-{}.example", c, i);
      s.Databases = {{.Name = fmt::format("db{}_{}", c, i), .Password = "pw"}};
      for (int m = 0; m < 5; ++m) s.Mailboxes.push_back({.Address = fmt::format("box{}@{}", m, s.Domain)});
      s.Forwarders = {{"info@" + s.Domain, "box0@" + s.Domain}};
      s.DNSRecords = {{"A", "", "192.0.2.1", 3600}, {"MX", "", "mail." + s.Domain, 3600}};
      s.FTPAccounts = {{.Login = fmt::format("ftp{}_{}", c, i)}};
      cp.Sites.push_back(std::move(s));
    }
    p.Customers.push_back(std::move(cp));
  }
  return p;
}

}  // namespace hd::bench

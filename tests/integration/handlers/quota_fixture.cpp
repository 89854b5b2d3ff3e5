/*
 * Inserts rows that satisfy the quota tests' needs while leaving most fields at their model
 * defaults. A test builds upwards by id: a package and a customer first, then a subscription
 * joining the two, then counted resources hung on that subscription. Names come from one
 * process-wide counter, so repeated calls don't collide. A failed insert is reported to the
 * running test rather than thrown.
 */
#include "integration/handlers/quota_fixture.hpp"

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "models/domains.hpp"
#include "models/panel.hpp"
#include "models/sites.hpp"

namespace hd::test::quota {
namespace {

template <class R>
std::uint64_t mustInsert(db::DB& d, R& rec) {
  // ADD_FAILURE marks the test failed but doesn't stop it, so the caller still gets rec.ID and
  // later failures may only be consequences of this one.
  auto s = d.insert(rec);
  if (!s) ADD_FAILURE() << "insert: " << s.error().msg;
  return rec.ID;
}

}  // namespace

std::string unique(std::string_view prefix) {
  // One counter serves every prefix: if the first calls are unique("pkg") and unique("customer"),
  // they give "pkg1" and "customer2". It restarts with the process, so names are distinct only
  // within one run.
  static std::atomic<int> n{0};
  return fmt::format("{}{}", prefix, ++n);
}

std::uint64_t addPackage(db::DB& d, const std::function<void(models::Package&)>& edit) {
  models::Package p;
  p.Name = unique("pkg");
  // Calling an empty std::function throws, and the header's default is an empty one. The edit runs
  // after the name is set, so it can replace it.
  if (edit) edit(p);
  return mustInsert(d, p);
}

std::uint64_t addCustomer(db::DB& d, std::optional<std::uint64_t> resellerID) {
  // The first customer gets user 100001 and the first reseller 200001, which keeps the two ranges
  // apart for 100000 customers.
  static std::atomic<std::uint64_t> userID{100000};
  models::Customer c;
  c.UserID = ++userID;
  c.ResellerID = resellerID;
  c.Email = unique("customer") + "@example.com";
  return mustInsert(d, c);
}

std::uint64_t addSubscription(db::DB& d, std::uint64_t customerID, std::uint64_t packageID, std::string_view status,
                              std::string_view mainDomain) {
  models::Subscription s;
  s.CustomerID = customerID;
  s.PackageID = packageID;
  s.Status = std::string(status);
  s.LinuxUsername = unique("web");
  s.MainDomain = mainDomain.empty() ? unique("main") + ".example" : std::string(mainDomain);
  return mustInsert(d, s);
}

std::uint64_t addPlan(db::DB& d, const std::function<void(models::ResellerPlan&)>& edit) {
  models::ResellerPlan p;
  p.Name = unique("plan");
  // Unlike addPackage, this has no check, so the edit must be callable.
  edit(p);
  return mustInsert(d, p);
}

std::uint64_t addReseller(db::DB& d, std::optional<std::uint64_t> planID) {
  static std::atomic<std::uint64_t> userID{200000};
  models::Reseller r;
  r.UserID = ++userID;
  r.ResellerPlanID = planID;
  r.Email = unique("reseller") + "@example.com";
  return mustInsert(d, r);
}

void addRows(db::DB& d, std::string_view kind, std::uint64_t sub, int n, std::string_view status) {
  for (int i = 0; i < n; ++i) {
    std::string name = unique("r") + ".example";
    if (kind == "site") {
      models::Site r;
      r.SubscriptionID = sub;
      r.LinuxUsername = unique("site");
      r.Domain = name;
      mustInsert(d, r);
    } else if (kind == "domain") {
      models::Domain r;
      r.SubscriptionID = sub;
      r.Name = name;
      mustInsert(d, r);
    } else if (kind == "subdomain") {
      models::Subdomain r;
      r.SubscriptionID = sub;
      r.FullName = name;
      mustInsert(d, r);
    } else if (kind == "domain_alias") {
      models::DomainAlias r;
      r.SubscriptionID = sub;
      r.Name = name;
      mustInsert(d, r);
    } else if (kind == "database") {
      models::Database r;
      r.SubscriptionID = sub;
      r.Name = unique("db");
      mustInsert(d, r);
    } else if (kind == "mailbox") {
      models::Mailbox r;
      r.SubscriptionID = sub;
      r.Email = "info@" + name;
      mustInsert(d, r);
    } else if (kind == "ftp") {
      models::FTPAccount r;
      r.SubscriptionID = sub;
      r.Username = unique("ftp");
      mustInsert(d, r);
    } else if (kind == "cronjob") {
      models::CronJob r;
      r.SubscriptionID = sub;
      mustInsert(d, r);
    } else if (kind == "backup") {
      models::BackupSchedule r;
      r.SubscriptionID = sub;
      r.Name = unique("schedule");
      mustInsert(d, r);
    } else if (kind == "wordpress") {
      models::WordPressInstallation r;
      r.SubscriptionID = sub;
      r.Status = std::string(status);
      mustInsert(d, r);
    } else if (kind == "joomla") {
      models::JoomlaInstallation r;
      r.SubscriptionID = sub;
      r.Status = std::string(status);
      mustInsert(d, r);
    } else {
      // Reached only inside the loop: with n of 0 nothing is inserted and the kind isn't checked.
      throw std::invalid_argument("unknown kind");
    }
  }
}

}  // namespace hd::test::quota

// The shared check whether a name, or one of its parents, belongs to another owner.
#include <gtest/gtest.h>

#include "models/domains.hpp"
#include "services/name_ownership.hpp"
#include "support/db_fixture.hpp"

namespace hd::services {
namespace {

class NameOwnershipDB : public test::DBTest {};

TEST_F(NameOwnershipDB, DomainsAndZonesOfOtherOwnersInEitherForm) {
  ASSERT_TRUE(db().exec("TRUNCATE domains, dns_zones RESTART IDENTITY"));
  auto domain = [&](const char* name, std::uint64_t owner) {
    models::Domain d;
    d.Name = name;
    d.CustomerID = owner;
    ASSERT_TRUE(db().insert(d));
  };
  auto zone = [&](const char* name, std::uint64_t owner) {
    models::DNSZone z;
    z.ZoneName = name;
    z.CustomerID = owner;
    ASSERT_TRUE(db().insert(z));
  };
  domain("Victim.Example", 2);
  zone("zoned.example.", 2);
  zone("imported.example", 0);
  domain("mine.example", 1);

  struct Case {
    std::string name;
    std::uint64_t customer;
    bool held;
  };
  const Case cases[] = {
      {"victim.example", 1, true},
      {"www.VICTIM.example.", 1, true},
      {"a.b.victim.example", 1, true},
      {"victim.example", 2, false},  // one's own
      {"notvictim.example", 1, false},
      {"zoned.example", 1, true},
      {"x.zoned.example.", 1, true},
      {"imported.example.", 1, true},  // owner 0 is another owner
      {"sub.imported.example", 2, true},
      {"mine.example", 1, false},
      {"www.mine.example", 1, false},
      {"example", 1, false},  // a parent is not held by its children
      {"", 1, false},
  };
  for (const auto& c : cases) {
    auto held = heldByOtherOwner(db(), c.name, c.customer);
    ASSERT_TRUE(held) << held.error().msg;
    EXPECT_EQ(*held, c.held) << c.name << " for " << c.customer;
  }
}

TEST_F(NameOwnershipDB, TheLookupUsesTheLowerCaseIndexes) {
  std::string text;
  ASSERT_TRUE(db().transaction([&](db::Tx& tx) -> Status {
    // Tiny tables: without this the planner rightly prefers a scan.
    if (auto r = tx.exec("SET LOCAL enable_seqscan = off"); !r) return std::unexpected(r.error());
    auto plan = tx.query(
        "EXPLAIN SELECT 1 FROM domains WHERE lower(name) = 'a.example' UNION ALL "
        "SELECT 1 FROM dns_zones WHERE lower(zone_name) = 'a.example'");
    if (!plan) return std::unexpected(plan.error());
    for (const auto& r : *plan) text += std::string(r[0].c_str()) + "\n";
    return ok();
  }));
  EXPECT_NE(text.find("idx_domains_name_lower"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_dns_zones_zone_name_lower"), std::string::npos) << text;
}

}  // namespace
}  // namespace hd::services

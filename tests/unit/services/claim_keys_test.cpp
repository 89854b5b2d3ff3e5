// The locks a claim takes: sorted by key whatever order they were named in, each once,
// exclusive where any taker wants it so. Two claims of the same keys named in other orders
// must queue on them in one order, or each holds what the other waits for.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "services/claim.hpp"

namespace hd::services {

static void PrintTo(const ClaimKey& k, std::ostream* os) { *os << k.key << (k.shared ? " (shared)" : ""); }

namespace {

TEST(ClaimLocks, TakenSortedWhateverTheOrderNamed) {
  // One step of naming a claim's keys: a host name (with its parents, shared) or a key.
  struct Step {
    bool host;
    std::string text;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<ClaimKey> want;
  };
  const std::vector<ClaimKey> abc = {{"a:1"}, {"b:2"}, {"c:3"}};
  const Row rows[] = {
      {"control: named in sorted order", {{false, "a:1"}, {false, "b:2"}, {false, "c:3"}}, abc},
      {"named in reverse order", {{false, "c:3"}, {false, "b:2"}, {false, "a:1"}}, abc},
      {"mixed: a quota, a host with its parents, a database, a parent named exclusive as well",
       {{false, quotaClaimKey(7, "site")},
        {true, "WWW.Shop.Example.com."},
        {false, "database:c1_shop"},
        {false, nameClaimKey("shop.example.com")}},
       {{"database:c1_shop"},
        {"name:example.com", true},
        {"name:shop.example.com"},
        {"name:www.shop.example.com"},
        {"quota:7:site"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Claim claim;
    for (const auto& s : r.steps) s.host ? claim.name(s.text) : claim.key(s.text);
    EXPECT_EQ(claim.locks(), r.want);
  }
}

}  // namespace
}  // namespace hd::services

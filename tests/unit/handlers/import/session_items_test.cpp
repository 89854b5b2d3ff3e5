// What a session derives from its plan: items and totals in plan order, the items a run's
// warnings name, and a site's path on the source.
#include "handlers/import/session_items.hpp"

#include <gtest/gtest.h>

namespace hd::handlers {
namespace {

namespace plesk = services::plesk;

// Customer a has a main site with at least one entry of each kind and an alias with only a
// mailbox; customer b has no sites. This gives every item type a sample, two sites to tell apart
// and a customer without children.
plesk::ImportPlan itemsPlan() {
  plesk::ImportPlan p;
  plesk::CustomerPlan a;
  a.PleskLogin = "a";
  plesk::SitePlan main{.Domain = "a.example"};
  main.Databases = {{.Name = "adb"}};
  main.Mailboxes = {{.Address = "x@a.example"}, {.Address = "y@a.example"}};
  main.Forwarders = {{"f@a.example", "z@b.example"}};
  main.DNSRecords = {{"A", "", "192.0.2.1", 60}};
  main.FTPAccounts = {{.Login = "aftp"}};
  // The command holds a colon and a blank, the same characters that divide the warning texts and
  // the output of keys(), so it must pass through unsplit.
  main.CronJobs = {{"* * * * *", "run: it"}};
  plesk::SitePlan alias{.Domain = "alias.example", .IsAlias = true, .AliasOf = "a.example"};
  alias.Mailboxes = {{.Address = "m@alias.example"}};
  a.Sites = {main, alias};
  plesk::CustomerPlan b;
  b.PleskLogin = "b";
  p.Customers = {a, b};
  return p;
}

// Order is depth first: a customer, then each site followed by its own entries, then the next
// site. The alias has no DNS records and so yields no dns_zone item.
TEST(ImportSessionItems, ItemsFollowThePlanAndTotalsCountSitesMailboxesDatabases) {
  auto set = sessionItemsFromPlan(itemsPlan());
  std::vector<std::string> got;
  for (const auto& it : set.items) {
    EXPECT_EQ(it.Status, "pending");
    got.push_back(it.Type + " " + it.SourceName + " " + it.CustomerLogin);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "customer a a", "site a.example a", "database adb a", "mailbox x@a.example a",
                     "mailbox y@a.example a", "forwarder f@a.example a", "dns_zone a.example a", "ftp aftp a",
                     "cronjob run: it a", "site alias.example a", "mailbox m@alias.example a", "customer b b"}));
  EXPECT_EQ(set.totalCustomers, 2);
  // The alias counts as a site of its own, and its mailbox joins the two of the main site to make
  // three. Forwarders, DNS zones, FTP accounts and cron jobs have no total.
  EXPECT_EQ(set.totalSites, 2);
  EXPECT_EQ(set.totalMailboxes, 3);
  EXPECT_EQ(set.totalDatabases, 1);
}

std::string keys(const std::vector<ItemKey>& ks) {
  std::string out;
  for (const auto& k : ks) out += k.type + ":" + k.name + ":" + k.login + ";";
  return out;
}

// Warnings are plain text, so the item is recovered from their wording together with the plan. A
// name the plan does not hold, as in "database unknown: refused", and purely informative texts
// such as "server_id 7 ignored" must name nothing.
TEST(ImportSessionItems, WarningsNameTheItemsOfTheirKind) {
  struct Case {
    std::string warning;
    std::string named;  // type:name:login; or empty
    // The entries below a named item that the warning also affects. A failed customer a lists
    // everything under it, and an existing site a.example its own entries but not the alias.
    // "agent create site a.example: down" lists none, because the site record was still created.
    std::string kept;
    // Filled only by the reseller warning, which covers the sites and their entries but not the
    // customer item itself, and names no failed item.
    std::string skipped = {};
  };
  const std::vector<Case> cases = {
      {"customer a: create user: duplicate", "customer:a:a;",
       "site:a.example:a;database:adb:a;mailbox:x@a.example:a;mailbox:y@a.example:a;forwarder:f@a.example:a;"
       "dns_zone:a.example:a;ftp:aftp:a;cronjob:run: it:a;site:alias.example:a;mailbox:m@alias.example:a;"},
      {"customer a: server_id 7 ignored", "", ""},
      {"create subscription for b: refused", "customer:b:b;", ""},
      {"site a.example: site \"a.example\" already exists", "site:a.example:a;",
       "database:adb:a;mailbox:x@a.example:a;mailbox:y@a.example:a;forwarder:f@a.example:a;dns_zone:a.example:a;"
       "ftp:aftp:a;cronjob:run: it:a;"},
      {"agent create site a.example: down (site DB record still created)", "site:a.example:a;", ""},
      {"alias alias.example: parent domain a.example not found, creating as standalone site", "", ""},
      {"create alias alias.example \u2192 a.example: duplicate", "site:alias.example:a;", "mailbox:m@alias.example:a;"},
      {"rsync web files for a.example: timeout", "site:a.example:a;", ""},
      {"DNS for a.example: refused", "dns_zone:a.example:a;", ""},
      {"patch DNS records for a.example: refused", "dns_zone:a.example:a;", ""},
      {"import db adb via SSH: denied", "database:adb:a;", ""},
      {"import SQL dump for adb: denied", "database:adb:a;", ""},
      {"mailbox y@a.example: agent create mailbox: full", "mailbox:y@a.example:a;", ""},
      {"maildir sync x@a.example: rsync maildir: gone", "mailbox:x@a.example:a;", ""},
      {"forwarder f@a.example: invalid", "forwarder:f@a.example:a;", ""},
      {"FTP aftp: home \"/etc\" outside the site", "ftp:aftp:a;", ""},
      {"database unknown: refused", "", ""},
      {"install cron job 4: refused", "", ""},
      {"Linux user \"a_example\" of a.example is already in use, using \"a_example1f2e\"", "", ""},
      {"sites of reseller a are not imported", "", "",
       "site:a.example:a;database:adb:a;mailbox:x@a.example:a;mailbox:y@a.example:a;forwarder:f@a.example:a;"
       "dns_zone:a.example:a;ftp:aftp:a;cronjob:run: it:a;site:alias.example:a;mailbox:m@alias.example:a;"},
      {"sites of reseller nobody are not imported", "", ""},
  };
  const auto plan = itemsPlan();
  for (const auto& tc : cases) {
    // One warning per call, so that each item found can be traced to this text alone.
    auto a = attributeWarnings(plan, {tc.warning});
    std::vector<ItemKey> named;
    for (const auto& [k, w] : a.errors) {
      named.push_back(k);
      EXPECT_EQ(w, tc.warning);
    }
    EXPECT_EQ(keys(named), tc.named) << tc.warning;
    EXPECT_EQ(keys(a.keep), tc.kept) << tc.warning;
    std::vector<ItemKey> skipped;
    for (const auto& [k, w] : a.skipped) {
      skipped.push_back(k);
      EXPECT_EQ(w, tc.warning);
      models::ImportSessionItem it;
      it.Type = k.type;
      it.SourceName = k.name;
      it.CustomerLogin = k.login;
      // A stored session item carries just these three fields, and they must be enough to find the
      // warning again. This ties the skipped list to the lookup made for a single item.
      EXPECT_EQ(skipForItem(a, it), tc.warning);
    }
    EXPECT_EQ(keys(skipped), tc.skipped) << tc.warning;
  }
}

// The mailbox is checked against warnings at four distances: a sibling mailbox, its own site, its
// customer and another site of the same customer. Only its own site and its customer lead to a
// result.
TEST(ImportSessionItems, AnItemRunFailsOnAWarningOfItselfItsSiteOrItsCustomer) {
  const auto plan = itemsPlan();
  const auto& a = plan.Customers[0];
  models::ImportSessionItem mailbox;
  mailbox.Type = "mailbox";
  mailbox.SourceName = "x@a.example";
  mailbox.CustomerLogin = "a";
  EXPECT_EQ(warningForItem(attributeWarnings(plan, {"mailbox y@a.example: full"}), a, mailbox), std::nullopt);
  // The sibling's warning comes first in the list but is passed over; the one about the mailbox's
  // site is returned with its text unchanged.
  EXPECT_EQ(warningForItem(attributeWarnings(plan, {"mailbox y@a.example: full", "agent create site a.example: x"}),
                           a, mailbox),
            "agent create site a.example: x");
  EXPECT_EQ(warningForItem(attributeWarnings(plan, {"customer a: create user: x"}), a, mailbox),
            "customer a: create user: x");
  // alias.example belongs to the same customer but does not hold this mailbox, so its failure must
  // not fail the mailbox run.
  EXPECT_EQ(warningForItem(attributeWarnings(plan, {"site alias.example: x"}), a, mailbox), std::nullopt);
}

// With no reference the path is built from the domain in the vhosts layout. An ssh reference loses
// its scheme and host, also a bracketed IPv6 address whose colons must not be taken for a port or
// path, and a plain path is used unchanged.
TEST(ImportSessionItems, ASitesSourcePathComesFromItsReference) {
  struct Case {
    std::string ref;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{
           {"", "/var/www/vhosts/s.example/httpdocs/"},
           {"ssh://src.example/home/u/public_html", "/home/u/public_html"},
           {"ssh://[2001:db8::1]/srv/www/s", "/srv/www/s"},
           {"/backup/s.example", "/backup/s.example"},
       }) {
    plesk::SitePlan s{.Domain = "s.example", .WebFilesRef = tc.ref};
    auto got = webFilesSourcePath(s);
    ASSERT_TRUE(got) << tc.ref;
    EXPECT_EQ(*got, tc.want);
  }
  // A reference that names a host but no path is an error. Falling back to the default path would
  // copy from a place the reference never gave.
  plesk::SitePlan bare{.Domain = "s.example", .WebFilesRef = "ssh://src.example"};
  EXPECT_FALSE(webFilesSourcePath(bare));
}

}  // namespace
}  // namespace hd::handlers

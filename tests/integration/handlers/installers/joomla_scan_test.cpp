// Joomla discovery through the route table: which sites are adopted, refreshed, marked
// removed or left alone, and how a document root reaches the shell.
#include <gtest/gtest.h>

#include "agent/client.hpp"
#include "fake-agent/commands.hpp"
#include "fake-agent/routes_joomla.hpp"
#include "fake-agent/wp_sites.hpp"
#include "handlers/joomla/joomla.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"

namespace hd::test::installers {
namespace {

class JoomlaScan : public InstallersTest {
 protected:
  std::string rootOf(std::uint64_t siteID) {
    auto s = site(siteID);
    return handlers::absDocRoot(s.LinuxUsername, s.DocumentRoot);
  }
  // Joomla placed on the site's root on the agent (as an upload by hand would).
  void placeJoomla(std::uint64_t siteID) {
    auto s = site(siteID);
    ASSERT_TRUE((*w->resolver->ForServer(1))->JoomlaGetDetails(CancelToken(), s.LinuxUsername, rootOf(siteID), "/"));
  }
  std::string status(std::uint64_t id) { return db().find<models::JoomlaInstallation>(id)->Status; }
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& r : agent->requests("POST", "/api/v1/system/run-command"))
      out.push_back(text(r.json().at("command")));
    return out;
  }
};

TEST_F(JoomlaScan, AdoptsRefreshesMarksAndSkips) {
  auto t = addToolTenant();
  const auto present = t.siteID;
  const auto absent = addSite(t.customer.ID, t.subscriptionID, 1);
  const auto failing = addSite(t.customer.ID, t.subscriptionID, 1);
  const auto known = addSite(t.customer.ID, t.subscriptionID, 1);
  const auto noServer = addSite(t.customer.ID, t.subscriptionID, 0);
  placeJoomla(present);
  placeJoomla(known);
  auto absentRow = addJoomla(t, [&](models::JoomlaInstallation& r) { r.SiteID = absent; });
  auto failingRow = addJoomla(t, [&](models::JoomlaInstallation& r) { r.SiteID = failing; });
  auto knownFirst = addJoomla(t, [&](models::JoomlaInstallation& r) {
    r.SiteID = known;
    r.Status = "removed";
    r.JoomlaVersion = "4.0.0";
  });
  auto knownSecond = addJoomla(t, [&](models::JoomlaInstallation& r) {
    r.SiteID = known;
    r.Status = "error";
  });
  fake::answerCommand(*agent, handlers::joomlaProbeCommand(rootOf(failing)), fake::Reply::error(500, "agent busy"));
  // The version read fails on the known site: its stored version stays.
  auto ks = site(known);
  fake::answerCommand(*agent, handlers::joomlaConsoleCommand(ks.LinuxUsername, rootOf(known), "core:check-updates"),
                      fake::Reply::error(500, "timeout"));

  auto a = as(adminToken(), "POST", "/api/v1/admin/joomla/scan");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("scanned"), 5);
  EXPECT_EQ(a.data().at("found"), 2);
  EXPECT_EQ(a.data().at("registered"), 2);
  EXPECT_EQ(a.message(), "2 neue Joomla-Installationen gefunden");

  auto adopted = db().first<models::JoomlaInstallation>(db::where("site_id = $1", present)).value();
  EXPECT_EQ(adopted.JoomlaPath, "/");
  EXPECT_EQ(adopted.AdminUser, "admin");
  EXPECT_EQ(adopted.Status, "active");
  EXPECT_EQ(adopted.JoomlaVersion, "5.0.3");
  EXPECT_EQ(adopted.SiteTitle, "My Joomla Site");
  EXPECT_EQ(adopted.SiteURL, "https://" + site(present).Domain);  // live_site empty
  EXPECT_TRUE(adopted.AdminPasswordEnc.empty());

  EXPECT_EQ(status(absentRow), "removed");
  EXPECT_EQ(status(failingRow), "active");  // a probe that did not run says nothing
  auto k = db().find<models::JoomlaInstallation>(knownFirst).value();
  EXPECT_EQ(k.Status, "active");
  EXPECT_EQ(k.JoomlaVersion, "4.0.0");
  EXPECT_EQ(status(knownSecond), "error");  // judged by the lowest id only
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM joomla_installations WHERE site_id = {}", noServer)), 0);

  // A second scan updates the adopted row and counts it again.
  a = as(adminToken(), "POST", "/api/v1/admin/joomla/scan");
  EXPECT_EQ(a.data().at("registered"), 2);
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM joomla_installations WHERE site_id = {}", present)), 1);
}

TEST_F(JoomlaScan, ShellCharactersArriveAsOneWord) {
  auto t = addToolTenant();
  const std::vector<std::string> roots = {"/srv/it's", "/srv/$(touch x)", "/srv/`id`", "/srv/a; rm -rf b",
                                          "/srv/line\nbreak"};
  for (const auto& root : roots) {
    agent->clearRequests();
    auto s = site(t.siteID);
    s.DocumentRoot = root;
    ASSERT_TRUE(db().update(s));
    // Such a root is no plain path: the agent client refuses it before anything is sent.
    EXPECT_FALSE((*w->resolver->ForServer(1))->JoomlaGetDetails(CancelToken(), s.LinuxUsername, rootOf(t.siteID), "/"))
        << root;
    ASSERT_EQ(as(t.token, "POST", "/api/v1/joomla/scan").status, 200);
    // Whatever the scan still sends keeps the root one word of the command.
    for (const auto& cmd : commands()) {
      auto words = fake::shellWords(cmd);
      ASSERT_TRUE(words) << cmd;
      bool whole = false;
      for (const auto& word : *words) whole = whole || word.find(root) != std::string::npos;
      EXPECT_TRUE(whole || cmd.find(root) == std::string::npos) << cmd;
    }
  }
}

TEST_F(JoomlaScan, CustomerScansOnlyOwnSites) {
  auto t = addToolTenant();
  auto other = addToolTenant();
  placeJoomla(other.siteID);
  auto a = as(t.token, "POST", "/api/v1/joomla/scan");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("scanned"), 1);
  EXPECT_EQ(a.data().at("found"), 0);
  EXPECT_EQ(rows("joomla_installations"), 0);

  auto noKit = addTenant();
  EXPECT_EQ(as(noKit.token, "POST", "/api/v1/joomla/scan").status, 403);
  auto noCustomer = tokenFor(addUser("reseller"));
  a = as(noCustomer, "POST", "/api/v1/joomla/scan");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.error(), "no customer record");
}

}  // namespace
}  // namespace hd::test::installers

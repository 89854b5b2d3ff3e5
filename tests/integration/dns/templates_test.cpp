// Template routes and the automatic zone of a new domain with the default template's records.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "integration/dns/dns_fixture.hpp"

namespace hd::test::dns {
namespace {

namespace json = boost::json;

using DNSTemplates = DNSTest;

// Returns the names of all templates marked as default, in name order. Returning a list lets the
// callers check for none and for exactly one, and a second default left behind would show up.
std::vector<std::string> defaults(db::DB& d) {
  std::vector<std::string> out;
  auto rows = d.list<models::DNSTemplate>(db::where("is_default = true").orderBy("name"));
  EXPECT_TRUE(rows);
  for (const auto& t : *rows) out.push_back(t.Name);
  return out;
}

TEST_F(DNSTemplates, TheDefaultFlagMovesAndCanBeCleared) {
  auto a = callAs(admin, "POST", "/api/v1/admin/dns/templates", R"({"name": "Mail only", "description": "MX", "is_default": true})");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Created");
  EXPECT_EQ(a.data().at("is_default"), true);
  EXPECT_FALSE(a.data().as_object().contains("records"));
  // "Standard" is not created here but already in the database; being absent from this list shows
  // that the new template took the flag from it.
  EXPECT_EQ(defaults(db()), (std::vector<std::string>{"Mail only"}));
  auto id = a.data().at("id").to_number<std::uint64_t>();

  // A PUT replaces all three fields: no description empties it, no is_default clears it.
  auto u = callAs(admin, "PUT", fmt::format("/api/v1/admin/dns/templates/{}", id), R"({"name": "Mail"})");
  ASSERT_EQ(u.status, 200) << u.raw;
  EXPECT_EQ(u.data().at("description"), "");
  EXPECT_EQ(u.data().at("is_default"), false);
  // Having no default at all is a permitted state: clearing the flag does not hand it back to
  // "Standard".
  EXPECT_TRUE(defaults(db()).empty());

  // Marking "Standard" again clears no one else and leaves exactly one.
  auto std = db().first<models::DNSTemplate>(db::where("name = 'Standard'"));
  ASSERT_TRUE(std);
  EXPECT_EQ(callAs(admin, "PUT", fmt::format("/api/v1/admin/dns/templates/{}", std->ID),
                   R"({"name": "Standard", "is_default": true})").status, 200);
  // The local variable named std does no harm here, since a name before "::" is looked up among
  // namespaces and types, not variables.
  EXPECT_EQ(defaults(db()), (std::vector<std::string>{"Standard"}));

  EXPECT_EQ(callAs(admin, "POST", "/api/v1/admin/dns/templates", R"({"name": "Standard"})").error(),
            "failed to create template");  // the name is unique
  EXPECT_EQ(callAs(admin, "POST", "/api/v1/admin/dns/templates", R"({"name": ""})").status, 400);
  // Neither the duplicate name nor the empty one may disturb the flag.
  EXPECT_EQ(defaults(db()), (std::vector<std::string>{"Standard"}));
}

TEST_F(DNSTemplates, RecordsAreReplacedAsAWholeAndGoWithTheirTemplate) {
  auto a = callAs(admin, "POST", "/api/v1/admin/dns/templates", R"({"name": "Custom"})");
  auto id = a.data().at("id").to_number<std::uint64_t>();
  auto path = fmt::format("/api/v1/admin/dns/templates/{}/records", id);

  // The first two records carry a ttl of 0 and of -5, and both are stored as 3600; a positive ttl
  // such as 120 is kept. A priority of -1 is not corrected in the same way.
  auto set = callAs(admin, "PUT", path, R"({"records": [
      {"name": "@", "type": "MX", "ttl": 0, "priority": 10, "content": "mx.{domain}."},
      {"name": "www", "type": "A", "ttl": -5, "priority": -1, "content": "{ip}"},
      {"name": "txt", "type": "TXT", "ttl": 120, "content": "hello"}]})");
  ASSERT_EQ(set.status, 200) << set.raw;
  const auto& recs = set.data().at("records").as_array();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].at("ttl"), 3600);
  EXPECT_EQ(recs[1].at("ttl"), 3600);
  EXPECT_EQ(recs[1].at("priority"), -1);
  EXPECT_EQ(recs[2].at("ttl"), 120);
  EXPECT_EQ(recs[2].at("template_id").to_number<std::uint64_t>(), id);

  auto got = callAs(admin, "GET", fmt::format("/api/v1/admin/dns/templates/{}", id));
  EXPECT_EQ(got.data().at("records").as_array().size(), 3u);
  auto list = callAs(admin, "GET", "/api/v1/admin/dns/templates");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.data().as_array().size(), 2u);
  EXPECT_EQ(list.data().as_array()[0].at("name"), "Custom");  // ordered by name
  // "Standard" brings eleven records. They reappear in the automatic zone test below, which lists
  // them together with one NS set.
  EXPECT_EQ(list.data().as_array()[1].at("records").as_array().size(), 11u);

  for (auto bad : {R"({})", R"({"records": null})"}) EXPECT_EQ(callAs(admin, "PUT", path, bad).status, 400) << bad;
  // An empty list is the way to remove all records; leaving the key out or sending null is refused
  // above, so records cannot vanish by omission.
  auto emptied = callAs(admin, "PUT", path, R"({"records": []})");
  EXPECT_EQ(emptied.status, 200);
  // A template without records has no "records" key in the answer, so a client cannot count on an
  // empty array.
  EXPECT_FALSE(emptied.data().as_object().contains("records"));

  // The list was just emptied, so one record is put back. Without it the count after the deletion
  // would be 0 whether or not records go with their template.
  ASSERT_EQ(callAs(admin, "PUT", path, R"({"records": [{"name": "@", "type": "A", "content": "{ip}"}]})").status, 200);
  auto del = callAs(admin, "DELETE", fmt::format("/api/v1/admin/dns/templates/{}", id));
  EXPECT_EQ(del.status, 200);
  EXPECT_TRUE(del.data().is_null());
  EXPECT_EQ(*db().count<models::DNSTemplateRecord>(db::where("template_id = $1", id)), 0);

  EXPECT_EQ(callAs(admin, "GET", fmt::format("/api/v1/admin/dns/templates/{}", id)).error(), "template not found");
  auto bad = callAs(admin, "DELETE", "/api/v1/admin/dns/templates/-1");
  // A negative number fails as an id before any lookup, hence 400 and not "template not found".
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid id");
  EXPECT_EQ(bad.message(), "Bad Request");
}

TEST_F(DNSTemplates, AutomaticZoneGetsTheDefaultTemplatesRecords) {
  setNameservers({"ns1.example.net"});
  addAddress("198.51.100.7", "dedicated");
  addAddress("192.0.2.10", "shared");
  addAddress("192.0.2.99", "shared", false);

  // Calls the service directly, so success and failure come back as a result value rather than an
  // HTTP status.
  auto st = w->dns->AutoCreateZoneForDomain(CancelToken::none(), 7, "Example.COM");
  ASSERT_TRUE(st) << st.error().msg;
  auto row = db().first<models::DNSZone>();
  ASSERT_TRUE(row);
  // The zone's name is lowercased and given its final dot.
  EXPECT_EQ(row->ZoneName, "example.com.");
  EXPECT_EQ(row->CustomerID, 7u);
  EXPECT_EQ(row->Kind, "Native");

  auto recs = agentRecords("example.com.");
  std::sort(recs.begin(), recs.end());
  auto soa = std::find_if(recs.begin(), recs.end(), [](const std::string& r) { return r.starts_with("example.com. SOA "); });
  ASSERT_NE(soa, recs.end());
  // The SOA is checked apart from the rest and by its beginning only: the first name server, then
  // hostmaster at the zone. The numbers after them include a serial, which is not fixed.
  EXPECT_TRUE(soa->starts_with("example.com. SOA ns1.example.net. hostmaster.example.com. ")) << *soa;
  recs.erase(soa);
  // Owner names are in lower case, but "{domain}" inside a content keeps the caller's spelling, as
  // in "mail.Example.COM.". DNS names compare without regard to case, so the targets still match.
  EXPECT_EQ(recs, (std::vector<std::string>{
                      "_dmarc.example.com. TXT v=DMARC1; p=none; rua=mailto:postmaster@Example.COM",
                      "autoconfig.example.com. CNAME mail.Example.COM.",
                      "autodiscover.example.com. CNAME mail.Example.COM.",
                      "example.com. A 192.0.2.10",
                      "example.com. CAA 0 issue \"letsencrypt.org\"",
                      "example.com. MX 10 mail.Example.COM.",
                      "example.com. NS ns1.example.net.",
                      "example.com. TXT v=spf1 a mx ~all",
                      "ftp.example.com. A 192.0.2.10",
                      "mail.example.com. A 192.0.2.10",
                      "webmail.example.com. A 192.0.2.10",
                      "www.example.com. A 192.0.2.10",
                  }));

  // An existing row of the canonical name: nothing more happens.
  agent->clearRequests();
  // The spelling differs from the first call, "example.com" against "Example.COM", but both lead
  // to the row "example.com.". The call succeeds without touching the agent.
  EXPECT_TRUE(w->dns->AutoCreateZoneForDomain(CancelToken::none(), 7, "example.com"));
  EXPECT_TRUE(agentCalls().empty());
}

TEST_F(DNSTemplates, TwoMXRecordsOfATemplateArriveAsOneSet) {
  auto a = callAs(admin, "POST", "/api/v1/admin/dns/templates", R"({"name": "Two MX", "is_default": true})");
  auto id = a.data().at("id").to_number<std::uint64_t>();
  // The two records share name and type but not the ttl: the first gives none, the second 60. The
  // difference must not split them into two sets.
  ASSERT_EQ(callAs(admin, "PUT", fmt::format("/api/v1/admin/dns/templates/{}/records", id), R"({"records": [
      {"name": "@", "type": "MX", "priority": 10, "content": "mx1.{domain}."},
      {"name": "@", "type": "MX", "priority": 20, "ttl": 60, "content": "mx2.{domain}."}]})").status, 200);

  ASSERT_TRUE(w->dns->AutoCreateZoneForDomain(CancelToken::none(), 1, "two.example"));
  auto recs = agentRecords("two.example.");
  // The helper joins the contents of one set with "|", so this single string proves that both
  // records arrived in the same set. Sent as two sets of one name and type, they would be a
  // duplicate to the DNS server.
  EXPECT_NE(std::find(recs.begin(), recs.end(), "two.example. MX 10 mx1.two.example.|20 mx2.two.example."), recs.end())
      << fmt::format("{}", fmt::join(recs, "\n"));
}

TEST_F(DNSTemplates, AutomaticZoneFailuresAndSwitches) {
  // Switched off only by the exact text "false".
  setSetting("dns_auto_create_zones", "false");
  // Being switched off counts as success, so the caller sees no error; the missing zone is the
  // only sign.
  EXPECT_TRUE(w->dns->AutoCreateZoneForDomain(CancelToken::none(), 1, "off.example"));
  EXPECT_TRUE(agentZones().empty());
  setSetting("dns_auto_create_zones", "False");
  EXPECT_TRUE(w->dns->AutoCreateZoneForDomain(CancelToken::none(), 1, "on.example"));
  // "False" with a capital does not match, so the zone is created.
  EXPECT_EQ(agentZones(), (std::vector<std::string>{"on.example."}));

  // A refused template patch still leaves the zone in place.
  agent->script("PATCH", "/api/v1/dns/zones/refused.example./records", fake::Reply::error(422, "unknown type"));
  EXPECT_TRUE(w->dns->AutoCreateZoneForDomain(CancelToken::none(), 1, "refused.example"));
  // The row is kept along with the zone, and the call reports success although the records were
  // refused.
  EXPECT_EQ(zoneRowNames(), (std::vector<std::string>{"on.example.", "refused.example."}));

  // The DNS server refuses the zone.
  agentCreateZone("taken.example.");
  // The zone is already on the DNS server but has no row, so the creation is attempted there and
  // answered with 409.
  auto taken = w->dns->AutoCreateZoneForDomain(CancelToken::none(), 1, "taken.example");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().msg.starts_with("powerdns create zone: agent: request POST /api/v1/dns/zones returned HTTP 409"))
      << taken.error().msg;

  // The row cannot be written: the DNS server never hears of the zone.
  ASSERT_TRUE(db().exec("CREATE FUNCTION refuse_lost() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN IF NEW.zone_name = 'lost.example.' THEN RAISE EXCEPTION 'refused'; END IF; "
                        "RETURN NEW; END$$"));
  // The trigger raises its error for "lost.example." alone and lets other inserts into the table
  // through.
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse_lost BEFORE INSERT ON dns_zones FOR EACH ROW EXECUTE FUNCTION refuse_lost()"));
  auto lost = w->dns->AutoCreateZoneForDomain(CancelToken::none(), 1, "lost.example");
  (void)db().exec("DROP TRIGGER refuse_lost ON dns_zones");
  (void)db().exec("DROP FUNCTION refuse_lost()");
  // Checked after the trigger and its function are dropped: a failing ASSERT leaves the test at
  // once and would keep them in the database for later tests.
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().msg.starts_with("db persist zone: ")) << lost.error().msg;
  auto zones = agentZones();
  EXPECT_EQ(std::count(zones.begin(), zones.end(), "lost.example."), 0);

  // Comes last, since the steps above need the DNS server.
  dropDNSServer();
  auto none = w->dns->AutoCreateZoneForDomain(CancelToken::none(), 1, "x.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "no agent configured");
}

}  // namespace
}  // namespace hd::test::dns

// Helper operations of the records: package permissions, server roles, certificate names,
// names and role tests of accounts.
#include <gtest/gtest.h>

#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"

namespace hd::models {
namespace {

TEST(PackagePermissions, FixedKeysAnswerFlagsOthersTheExtensionObject) {
  Package p;
  p.PermManageDNS = false;
  p.CGIEnabled = true;
  // Holds one member of each accepted kind: true grants, while false and null do not. The
  // "cgi_enabled" entry contradicts the CGIEnabled flag on purpose, so the table shows which of
  // the two answers for that key.
  p.ExtensionPermissions = R"({"ai_assistant": true, "cgi_enabled": false, "off": null})";
  struct Case {
    const char* key;
    bool want;
  };
  Case cases[] = {
      {"perm_waf", false},               // default false
      {"perm_create_domains", true},     // default true
      {"perm_manage_dns", false},        // flag switched off
      {"ssl_enabled", true},
      {"PERM_WAF", false},               // not a fixed key: extension lookup
      {"perm_access_php_my_admin", false},
      {"cgi_enabled", false},            // not a fixed key, whatever CGIEnabled holds
      {"ai_assistant", true},
      {"AI_ASSISTANT", false},
      {"off", false},
      {"absent", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.HasPermission(c.key), c.want) << c.key;
}

TEST(PackagePermissions, UnreadableExtensionObjectsGrantNothing) {
  // A member that is neither a boolean nor null spoils the whole object: in the row with "ai": 1,
  // "x" is refused too, although it is true.
  const char* texts[] = {"", "{}", "null", "[\"ai\"]", R"({"ai": 1, "x": true})", "not json", R"({"ai": "yes"})"};
  for (const char* t : texts) {
    Package p;
    p.ExtensionPermissions = t;
    EXPECT_FALSE(p.HasExtensionPermission("ai")) << t;
    EXPECT_FALSE(p.HasExtensionPermission("x")) << t;
  }
  Package p;
  // A null member, by contrast, leaves the others readable, so "c" is still granted here.
  p.ExtensionPermissions = R"({"a": null, "b": true, "b": false, "c": false, "c": true})";
  EXPECT_FALSE(p.HasExtensionPermission("a"));
  EXPECT_FALSE(p.HasExtensionPermission("b"));  // the last occurrence counts
  EXPECT_TRUE(p.HasExtensionPermission("c"));
}

TEST(ServerRoles, ListsAndTests) {
  struct Case {
    std::string roles;
    std::vector<std::string> list;
    // The expected answer of HasRole("dns"), which is not the same as "dns" being listed: a
    // standalone server answers yes for it as well.
    bool dns;
    bool standalone;
  };
  // Without a usable entry the list falls back to "standalone", as " , ,", which holds only blanks
  // and commas, shows. Duplicates stay in the list, and role names are compared case-sensitively.
  Case cases[] = {
      {"web, mail_gateway", {"web", "mail_gateway"}, false, false},
      {" , ,", {"standalone"}, true, true},
      {"", {"standalone"}, true, true},
      {"web,web", {"web", "web"}, false, false},
      {"web,standalone", {"web", "standalone"}, true, true},
      {"DNS", {"DNS"}, false, false},
      {"dns", {"dns"}, true, false},
      {"\u00a0web,\u3000dns\u2003", {"web", "dns"}, true, false},  // Unicode blanks are trimmed too
  };
  for (const auto& c : cases) {
    Server s;
    s.Roles = c.roles;
    EXPECT_EQ(s.RoleList(), c.list) << c.roles;
    EXPECT_EQ(s.HasRole("dns"), c.dns) << c.roles;
    EXPECT_EQ(s.IsStandalone(), c.standalone) << c.roles;
  }
}

TEST(CertRegistryNames, SplitAndJoin) {
  CertRegistry c;
  // Names are trimmed and blank entries dropped. Unlike the role list there is no fallback, so an
  // empty field gives an empty list.
  c.SANNames = " x , ,y";
  EXPECT_EQ(c.SANList(), (std::vector<std::string>{"x", "y"}));
  c.SANNames = "\u00a0x\u202f,\u2028y\u00a0\u0085";
  EXPECT_EQ(c.SANList(), (std::vector<std::string>{"x", "y"}));
  c.SANNames = "";
  EXPECT_TRUE(c.SANList().empty());
  // Joined with a bare comma, and splitting the result returns the same names as long as none of
  // them contains a comma.
  c.SetSANList({"a.example", "b.example"});
  EXPECT_EQ(c.SANNames, "a.example,b.example");
  EXPECT_EQ(c.SANList(), (std::vector<std::string>{"a.example", "b.example"}));
  c.SetSANList({});
  EXPECT_EQ(c.SANNames, "");
  c.SetSANList({"a,b"});  // a name holding a comma comes back as two
  EXPECT_EQ(c.SANList().size(), 2u);
}

TEST(AccountRecords, NamesAndRoles) {
  Customer c;
  c.FirstName = "Anna";
  // The blank between the two names stays even when one or both are empty, so callers get "Anna "
  // or " " and not a trimmed name.
  EXPECT_EQ(c.FullName(), "Anna ");
  Reseller r;
  EXPECT_EQ(r.FullName(), " ");
  // The role must equal "admin" exactly: other capitals, a leading blank or a longer word starting
  // with it do not count.
  for (const char* role : {"Admin", " admin", "administrator"}) {
    User u;
    u.Role = role;
    EXPECT_FALSE(u.IsAdmin()) << role;
  }
  User u;
  // A new User counts as a customer without any role being assigned, so admin rights have to be
  // set explicitly.
  EXPECT_TRUE(u.IsCustomer());
  u.Role = "admin";
  EXPECT_TRUE(u.IsAdmin());
}

}  // namespace
}  // namespace hd::models

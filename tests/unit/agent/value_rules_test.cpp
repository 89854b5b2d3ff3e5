// The rules behind the agent's value kinds where reading matters more than characters: Sieve
// scripts read as Sieve reads them (comments, strings and "text:" blocks), hosts and URLs by
// what a resolver and git would take. The per-kind rows live in the client boundary's table.
#include "agent/value_kinds.hpp"

#include <gtest/gtest.h>

namespace hd::agent {
namespace {

TEST(AgentValueRules, SieveScriptsAreReadAsSieveReadsThem) {
  struct Case {
    std::string script;
    bool ok;
  };
  const Case cases[] = {
      {"require [\"fileinto\", \"imap4flags\"];\nif header :contains \"subject\" \"x\" {\n  fileinto :copy \"INBOX.Archive\";\n}\n", true},
      {"# require \"vnd.dovecot.pipe\";\nkeep;\n", true},              // a comment
      {"/* require \"vnd.dovecot.execute\"; */ keep;", true},          // a bracketed comment
      {"require \"vacation\";\nvacation text:\nrequire \"vnd.dovecot.pipe\";\n.\n;", true},  // a text block
      {"if header :is \"x\" \"require\" { keep; }", true},              // a string
      {"REQUIRE \"vnd.dovecot.pipe\";", false},                         // identifiers know no case
      {"require\t[\"fileinto\",\"extprograms\"];", false},
      {"require \"vnd.dovecot.filter\";", false},
      {"require \"fileinto\"; fileinto \"INBOX/../../other\";", false},
      {"require \"fileinto\"; fileinto \"~/x\";", false},
      {"require \"fileinto\"; fileinto \"a..b\";", false},
      {"/* unterminated", false},
      {"vacation text:\nno end\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!refuseSieveScript(c.script), c.ok) << c.script;
}

TEST(AgentValueRules, HostsAndURLs) {
  struct Case {
    std::string value;
    bool host, url;
  };
  const Case cases[] = {
      {"imap.example.org", true, false},
      {"203.0.113.7", true, false},
      {"2001:db8::1", true, false},
      {"[2001:db8::1]", true, false},
      {"1.2.3", false, false},  // some resolvers read it as an address
      {"example.123", false, false},
      {"-x.example", false, false},
      {"https://git.example.org/acme/site.git", false, true},
      {"https://user:tok@git.example.org:8443/acme/site.git", false, true},
      {"https://[2001:db8::1]/a.git", false, true},
      {"git@git.example.org:acme/site.git", false, true},
      {"ssh://git@git.example.org/acme/site.git", false, true},
      {"https://git.example.org/-x", false, false},
      {"https://-u@git.example.org/x", false, false},
      {"git@git.example.org:", false, false},
      {"https://git.example.org:0/x", false, false},
      {"https://git.example.org/a?b=1&c=2", false, false},
      {"HTTPS://git.example.org/acme/site.git", false, true},  // a scheme knows no case
      {"ext::sh", false, false},  // git runs the remote helper "ext", which runs "sh"
      {"git@git.example.org::x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHostName(c.value), c.host) << c.value;
    EXPECT_EQ(!refuseValue(kind::url, c.value), c.url) << c.value;
  }
}

// The names the panel's web server answers to, one blank between each: what a server_name
// line takes, and nothing a configuration line or a second directive could hide in.
TEST(AgentValueRules, HostLists) {
  const std::string label(63, 'a');
  const std::string longName = label + "." + label + "." + label + "." + label;  // 255 characters
  std::string longList = "panel.example.org";
  while (longList.size() <= 64 * 1024) longList += " shop.example.net";
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"panel.example.org", true},
      {"panel.example.org shop.example.net brand.example.com", true},
      {"203.0.113.7 panel.example.org", true},
      {"web1", true},  // a machine's own name
      {"panel.example.org  shop.example.net", false},
      {"panel.example.org ", false},
      {" panel.example.org", false},
      {"panel.example.org\nshop.example.net", false},
      {"panel.example.org; return 302 https://evil.example", false},
      {"panel.example.org -x.example", false},
      {"*.example.org", false},
      {"panel.example.org/x", false},
      {"panel.example.org " + longName, false},
      {longList, false},  // past the list's bound, every name valid
  };
  for (const auto& c : cases) EXPECT_EQ(!refuseValue(kind::hostList, c.value), c.ok) << c.value.substr(0, 80);
}

}  // namespace
}  // namespace hd::agent

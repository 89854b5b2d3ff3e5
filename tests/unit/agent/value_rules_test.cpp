// The rules behind the agent's value kinds where reading matters more than characters: Sieve
// scripts read as Sieve reads them (comments, strings and "text:" blocks), hosts and URLs by
// what a resolver and git would take. The per-kind rows live in the client boundary's table.
#include "agent/value_kinds.hpp"

#include <gtest/gtest.h>

#include "agent/ops_dns.hpp"
#include "agent/wire.hpp"
#include "http/binding.hpp"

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
      {"0x7f000001", false, false},  // the resolver reads 127.0.0.1
      {"0x7f.0x1", false, false},
      {"https://0x7f.0x1/a.git", false, false},
      {"0xdead.example", true, false},  // a name that merely starts like a number
      {"deadbeef", true, false},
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
      {std::string("203.0.113.7\0;id", 15), false, false},  // the whole value is read, not up to the NUL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHostName(c.value), c.host) << c.value;
    EXPECT_EQ(!refuseValue(kind::url, c.value), c.url) << c.value;
  }
}

// A NUL ends a C reader's value early: no kind takes one but a file's own bytes, whatever
// the kind's other rules would say.
TEST(AgentValueRules, NoKindButContentTakesANUL) {
  const std::string withNUL("x\0", 2);
  for (auto k : allValueKinds()) {
    if (k == ValueKind::Port || k == ValueKind::FileMode) continue;
    EXPECT_EQ(refuseValue({k, 16}, withNUL).value_or(""), k == ValueKind::Content ? "" : "holds a NUL")
        << valueKindName(k);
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

// A "{SCHEME}" value the mail storage takes as a hash: one field of its passwd-file, of the
// scheme's own grammar where it has one; a plain password keeps whatever the secret kind lets
// through, ":" included.
TEST(AgentValueRules, MailPasswordsAndTheHashesTheyMayBe) {
  const std::string sha512 = "{SHA512-CRYPT}$6$rounds=5000$saltsalt$" + std::string(86, 'A');
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"plain:with:colons", true},
      {"{no closing brace", true},  // no scheme prefix: a password to hash
      {sha512, true},
      {"{SHA512-CRYPT}$6$saltsalt$hash./09", true},
      {"{MD5-CRYPT}$1$salt$hash", true},
      {"{BLF-CRYPT}$2y$10$" + std::string(53, 'a'), true},
      {"{CRYPT}abJnggxhB/yWI", true},
      {"{SSHA256}c2VjcmV0c2FsdA==", true},
      {"{PLAIN}secret", true},
      {"{CRYPT}abJnggxhB/yW", false},  // DES crypt is 13 characters
      {"{SHA512-CRYPT}$6$salt", false},
      {"{SHA512-CRYPT}$6$$", false},
      {"{SHA512-CRYPT}$6$salt$hash$", false},
      {"{SHA512-CRYPT}$$salt$hash", false},
      {"{SHA512-CRYPT}$6$sa=lt$hash=", false},
      {"{SSHA256}c2Vj:cmV0", false},
      {"{PLAIN}se cret", false},
      {"{PLAIN}se\u00a0cret", true},  // only ASCII blanks separate a passwd-file's words
      {"{SHA}\u2028x", false},
      {"{S:HA}x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!refuseValue(kind::mailPassword, c.value), c.ok) << c.value;
  EXPECT_TRUE(readsAsPasswordHash("{X}y"));
  EXPECT_FALSE(readsAsPasswordHash("x{X}y"));
  // White space or an invisible mark before the brace still reads as a scheme somewhere on the
  // way: every route and import refuses it like the brace itself, and so does the kind.
  for (std::string led : {" ", "\t", "\u00a0", "\ufeff", "\u3000", "\u2003", "\u200b", " \u00a0\ufeff"}) {
    EXPECT_TRUE(readsAsPasswordHash(led + "{PLAIN}x:0:0")) << led;
    EXPECT_TRUE(refuseValue(kind::mailPassword, led + "{SHA512-CRYPT}$6$salt$hash")) << led;
  }
  EXPECT_FALSE(readsAsPasswordHash(" x{PLAIN}y"));
  EXPECT_FALSE(readsAsPasswordHash("\u00e9{PLAIN}y"));
}

// A person's address: the routes' "email" rule and the agent's kind are one rule, and the
// agent receives the domain in its ASCII form.
TEST(AgentValueRules, PersonAddressesOneRuleFromRouteToAgent) {
  static const auto kRouteRule = http::binding::parseRules("email");
  struct Case {
    std::string address;
    std::string onWire;  // "" when refused
  };
  const Case cases[] = {
      {"o'brien@example.ie", "o'brien@example.ie"},
      {"max&moritz@example.org", "max&moritz@example.org"},
      {"Anna.Schmidt+shop@Example.DE", "Anna.Schmidt+shop@Example.DE"},
      {"!#$%*/=?^_`{|}~-@example.org", "!#$%*/=?^_`{|}~-@example.org"},
      {"info@m\u00fcller.example", "info@xn--mller-kva.example"},
      {"info@M\u00dcLLER.example", "info@xn--mller-kva.example"},
      {"info@xn--mller-kva.example", "info@xn--mller-kva.example"},
      {"kontakt@\u0431\u0430\u043d\u043a.\u0440\u0444", "kontakt@xn--80ab2al.xn--p1ai"},
      {"j\u00fcrgen@example.org", ""},  // no certificate authority or application takes it
      {"a@localhost", ""},
      {"a@1.2.3.4", ""},
      {"a@b@example.org", ""},
      {".a@example.org", ""},
      {"a..b@example.org", ""},
      {"a b@example.org", ""},
      {"\"a\"@example.org", ""},
      {"a,b@example.org", ""},
      {"a@example.org,b@example.org", ""},
      {"a@exa_mple.org", ""},
      {"a@-x.example", ""},
      {"a@xn--zz.example", ""},  // no punycode
      {"a@example.org.", ""},
      {"a@example.org\n", ""},
      {std::string(65, 'a') + "@example.org", ""},
      {"a@" + std::string(64, 'b') + ".example", ""},
  };
  for (const auto& c : cases) {
    const bool ok = !c.onWire.empty();
    EXPECT_EQ(http::binding::checkText(kRouteRule.front(), c.address), ok) << c.address;
    EXPECT_EQ(!refuseValue(kind::personAddress, c.address), ok) << c.address;
    if (ok) {
      EXPECT_EQ(personAddressOnWire(c.address), c.onWire);
    }
  }
  ObtainSSLRequest req{"www.example.org", "info@m\u00fcller.example", {}};
  auto body = wire::encodeText(req);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("\"email\":\"info@xn--mller-kva.example\""), std::string::npos) << *body;
}

// Branch names git itself takes (check-ref-format --branch) and a shell reads as one word.
TEST(AgentValueRules, GitRefsFollowGitsOwnRules) {
  struct Case {
    std::string ref;
    bool ok;
  };
  const Case cases[] = {
      {"main", true},
      {"release/1.2", true},
      {"feature/\u00fcber-shop_2", true},
      {"a.b/c-d", true},
      {"heads/HEAD", true},  // only the whole name "HEAD" is git's
      {"HEAD", false},
      {"@", false},
      {"a@{-1}", false},
      {"a/.hidden", false},
      {".hidden", false},
      {"a.lock", false},
      {"a.lock/b", false},
      {"a//b", false},
      {"a/", false},
      {"a.", false},
      {"-a", false},
      {"a\u2028b", false},
      {"a\u0085b", false},
      {"a\xff" "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isGitRef(c.ref), c.ok) << c.ref;
}

// A script's addresses as the import checks them against the panel's data.
TEST(AgentValueRules, SieveAddressesAreReadFromRedirectsAndReplies) {
  const auto got = sieveAddresses(
      "require [\"vacation\", \"copy\"];\n# redirect \"comment@example.org\";\n"
      "if true { redirect :copy \"a@example.org\"; }\nredirect \"b@example.org\";\n"
      "vacation :days 3 :from \"me@shop.example\" :addresses [\"x@shop.example\"] \"away\";\n");
  EXPECT_EQ(got.redirects, (std::vector<std::string>{"a@example.org", "b@example.org"}));
  EXPECT_EQ(got.senders, (std::vector<std::string>{"me@shop.example"}));
}

// Where a rule reads a position or counts: a unit file's executable prefix only at the start
// of the command, a sender list up to its bound.
TEST(AgentValueRules, UnitCommandPrefixesAndSenderListBound) {
  auto senders = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",@d" : "@d") + std::to_string(i) + ".example";
    return out;
  };
  struct Case {
    Kind k;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {kind::appCommand(1024), "node server.js -p 3000 +x !y @z :w", true},  // control
      {kind::appCommand(1024), "+/bin/sh -c id", false},                      // runs as root
      {kind::appCommand(1024), "\t!/bin/sh -c id", false},
      {kind::senderList, senders(kMaxSenderListEntries), true},  // control: at the bound
      {kind::senderList, senders(kMaxSenderListEntries + 1), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!refuseValue(c.k, c.value), c.ok) << valueKindName(c.k.is) << ": " << c.value.substr(0, 40);
}

// A command is the user's; what the crontab and the unit file hold is it written as they read
// it, and that form is what the kinds take.
TEST(AgentValueRules, CommandsAreWrittenAsTheirReadersReadThem) {
  struct Case {
    std::string command, crontab, unitFile;
  };
  const Case cases[] = {
      {"php artisan schedule:run", "php artisan schedule:run", "php artisan schedule:run"},
      {"tar czf /b/$(date +%F).tgz .", "tar czf /b/$(date +\\%F).tgz .", "tar czf /b/$(date +%%F).tgz ."},
      {"date +\\%s", "date +\\%s", "date +\\%%s"},  // a crontab's own escape stays as cron reads it
      {"a\\\\%b", "a\\\\\\%b", "a\\\\%%b"},      // "\\" escapes nothing: the "%" after it is cut
      {"%%", "\\%\\%", "%%%%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crontabCommand(c.command), c.crontab) << c.command;
    EXPECT_TRUE(isCrontabCommand(crontabCommand(c.command))) << c.command;
    EXPECT_FALSE(refuseValue(kind::cronCommand, crontabCommand(c.command))) << c.command;
    EXPECT_EQ(unitFileCommand(c.command), c.unitFile) << c.command;
    EXPECT_FALSE(refuseValue(kind::siteAppCommand, unitFileCommand(c.command))) << c.command;
  }
  EXPECT_FALSE(isCrontabCommand("date +%s"));
  EXPECT_TRUE(refuseValue(kind::siteAppCommand, "node %h/a.js"));
}

// One password rule for every route that passes a user's password on, its bound in characters.
TEST(AgentValueRules, PasswordsAreCountedInCharacters) {
  std::string euros;
  for (int i = 0; i < 128; ++i) euros += "\u20ac";
  EXPECT_TRUE(isPasswordText(euros));  // 128 characters, 384 bytes
  EXPECT_FALSE(isPasswordText(euros + "a"));
  EXPECT_FALSE(refuseValue(kind::secret, euros));
  EXPECT_FALSE(refuseValue(kind::mailPassword, euros));
  EXPECT_TRUE(isPasswordText("Pa'ss\"wo\\rd1"));
  for (std::string bad : {"a\nb", "a\tb", "\xff", "a\u2028b"}) EXPECT_FALSE(isPasswordText(bad)) << bad;
}

}  // namespace
}  // namespace hd::agent

// The notifier's text work without a database: placeholders, the logo element, and the
// fixed parts of all 112 built-in templates.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "services/notifier.hpp"

namespace hd::services {
namespace {

TEST(NotifierText, PlaceholdersFilledInOnePass) {
  // The value of a is itself a placeholder for b, which shows whether inserted text is read again.
  // The title holds a line break, as a subject must not.
  NotifyValues v{{"a", "{{b}}"}, {"b", "x"}, {"name", "<b>Tom & \"Jerry\" 'n'</b>"},
                 {"panel_logo_html", "<img src=\"l\">"}, {"title", "Hi\r\nBcc: evil@example.com"}};
  struct Case {
    std::string text;
    // With html set, values are escaped, except panel_logo_html, which is markup already. Without
    // it they go in as they are, but CR and LF each become a blank: "Hi\r\nBcc:" turns into "Hi
    // Bcc:" and cannot start a new header line.
    bool html;
    std::string want;
  } cases[] = {
      {"{{a}}{{b}}", true, "{{b}}x"},  // inserted text is never scanned again
      {"<p>{{name}}</p>", true, "<p>&lt;b&gt;Tom &amp; &#34;Jerry&#34; &#39;n&#39;&lt;/b&gt;</p>"},
      {"{{panel_logo_html}}<h2>", true, "<img src=\"l\"><h2>"},
      {"{{missing}} {{b}}", true, "{{missing}} x"},
      {"{{{{b}}", true, "{{x"},
      {"{{b", true, "{{b"},
      {"{{panel_name}} — {{title}}", false, "{{panel_name}} — Hi  Bcc: evil@example.com"},
      {"{{name}}", false, "<b>Tom & \"Jerry\" 'n'</b>"},
  };
  for (const auto& tc : cases) EXPECT_EQ(fillPlaceholders(tc.text, v, tc.html), tc.want) << tc.text;
}

TEST(NotifierText, LogoElement) {
  // The end shared by every expected element, starting with the quote that closes src.
  const std::string tail = R"(" alt="Logo" style="max-height:50px;margin-bottom:16px;display:block">)";
  // A logo path is joined to the panel address after the address loses its trailing slashes;
  // without a panel address the path stands alone, and a full URL ignores the panel. The result is
  // escaped for the attribute, and no logo gives no element.
  struct Case {
    std::string logo, panel, want;
  } cases[] = {
      {"", "https://panel.example.com", ""},
      {"/api/v1/logos/a.png", "https://panel.example.com//", "<img src=\"https://panel.example.com/api/v1/logos/a.png" + tail},
      {"/a.png", "", "<img src=\"/a.png" + tail},
      {"https://cdn.example.com/a.png", "https://panel.example.com", "<img src=\"https://cdn.example.com/a.png" + tail},
      {"https://x.example/a\".png?a=1&b=<2>", "", "<img src=\"https://x.example/a&#34;.png?a=1&amp;b=&lt;2&gt;" + tail},
  };
  for (const auto& tc : cases) EXPECT_EQ(LogoHTML(tc.logo, tc.panel), tc.want) << tc.logo;
}

// Returns the distinct names without their braces, so a placeholder used twice counts once. Names
// consist of lower-case letters and underscores; the pattern is static because it would otherwise
// be compiled anew on each call.
std::set<std::string> placeholdersOf(const std::string& s) {
  std::set<std::string> out;
  static const std::regex re("\\{\\{([a-z_]+)\\}\\}");
  for (std::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

TEST(BuiltinTemplates, FixedPartsOfAll112) {
  struct Event {
    // Those of the body only. The logo is left out here and added further down for the languages
    // that carry it.
    std::set<std::string> placeholders;
    std::string en, de;
    // Also the exact English heading, and the switch between the two kinds of mail: it decides
    // whether a greeting and a closing are expected.
    std::string adminTitle;  // empty: a customer mail
  };
  // One entry for each event key; a template with a key not listed here stops the test. The
  // welcome mail is the only customer mail without panel_name, which is why its subject and
  // closing are treated apart below.
  const std::map<std::string, Event> events = {
      {"subscription_created",
       {{"customer_name", "domain", "email", "password", "ftp_user", "ftp_password"},
        "Welcome — Your Hosting Credentials", "Willkommen — Ihre Hosting-Zugangsdaten", ""}},
      {"subscription_expiring",
       {{"customer_name", "subscription_name", "domain", "expires_at", "panel_name"},
        "{{panel_name}} — Your Subscription is Expiring Soon", "{{panel_name}} — Ihr Abonnement läuft bald ab", ""}},
      {"subscription_expired",
       {{"customer_name", "subscription_name", "domain", "panel_name"}, "{{panel_name}} — Your Subscription Has Expired",
        "{{panel_name}} — Ihr Abonnement ist abgelaufen", ""}},
      {"subscription_suspended",
       {{"customer_name", "subscription_name", "domain", "panel_name"},
        "{{panel_name}} — Your Subscription Has Been Suspended", "{{panel_name}} — Ihr Abonnement wurde gesperrt", ""}},
      {"disk_quota_warning",
       {{"customer_name", "subscription_name", "usage_percent", "panel_name"}, "{{panel_name}} — Disk Space Warning",
        "{{panel_name}} — Speicherplatz-Warnung", ""}},
      {"disk_quota_critical",
       {{"customer_name", "subscription_name", "usage_percent", "panel_name"}, "{{panel_name}} — Disk Space Critical",
        "{{panel_name}} — Speicherplatz kritisch", ""}},
      {"ssl_expiring",
       {{"customer_name", "domain", "expires_at", "panel_name"}, "{{panel_name}} — SSL Certificate Expiring Soon",
        "{{panel_name}} — SSL-Zertifikat läuft bald ab", ""}},
      {"ssl_renewed",
       {{"domain"}, "{{panel_name}} — SSL Certificate Renewed", "{{panel_name}} — SSL-Zertifikat erneuert",
        "SSL Certificate Renewed"}},
      {"backup_failed",
       {{"subscription_name", "error"}, "{{panel_name}} — Backup Failed", "{{panel_name}} — Backup fehlgeschlagen",
        "Backup Error"}},
      {"password_changed",
       {{"customer_name", "panel_name"}, "{{panel_name}} — Password Changed", "{{panel_name}} — Passwort geändert", ""}},
      {"login_new_ip",
       {{"customer_name", "ip_address", "panel_name"}, "{{panel_name}} — Login from New IP Address",
        "{{panel_name}} — Anmeldung von neuer IP-Adresse", ""}},
      {"failed_logins",
       {{"email", "ip_address"}, "{{panel_name}} — Multiple Failed Login Attempts",
        "{{panel_name}} — Mehrere fehlgeschlagene Anmeldeversuche", "Security Warning"}},
      {"server_disk_warning",
       {{"usage_percent"}, "{{panel_name}} — Server Disk Space Low", "{{panel_name}} — Server-Speicherplatz niedrig",
        "Server Warning"}},
      {"service_down",
       {{"service_name"}, "{{panel_name}} — Service Down: {{service_name}}",
        "{{panel_name}} — Dienst ausgefallen: {{service_name}}", "Service Outage"}},
  };
  // The first text of a pair closes the ordinary customer mails, the second the welcome mail,
  // which does not name the panel. Languages not listed have only the form of their closing
  // checked.
  const std::map<std::string, std::pair<std::string, std::string>> closings = {
      {"en", {"Best regards,<br>Your {{panel_name}} Team", "Best regards,<br>Your Hosting Team"}},
      {"de", {"Mit freundlichen Grüßen,<br>Ihr {{panel_name}} Team", "Mit freundlichen Grüßen,<br>Ihr Hosting-Team"}},
  };
  const std::string label = R"(<td style="padding:6px 12px;background:#F8FAFC;font-weight:600">)";

  auto all = DefaultEmailTemplates();
  auto intl = InternationalEmailTemplates();
  // The 14 events in German and English make 28; the other 84 are what six more languages give.
  EXPECT_EQ(all.size(), 28u);
  EXPECT_EQ(intl.size(), 84u);
  // Has to run before the two lists are joined, as afterwards the list holds the other languages
  // too.
  for (const auto& t : all) EXPECT_TRUE(t.Language == "de" || t.Language == "en") << t.Language;
  all.insert(all.end(), intl.begin(), intl.end());

  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& t : all) {
    SCOPED_TRACE(t.EventKey + "/" + t.Language);
    // emplace reports false when the pair is already there, so a second template for the same
    // event and language fails here.
    EXPECT_TRUE(seen.emplace(t.EventKey, t.Language).second);
    EXPECT_TRUE(t.Active);
    // Stops the test on an unknown key, since at() on the next line would throw.
    ASSERT_TRUE(events.contains(t.EventKey));
    const Event& ev = events.at(t.EventKey);
    bool logoLang = t.Language == "de" || t.Language == "en";
    bool created = t.EventKey == "subscription_created";

    // Subjects: English and German as fixed; the others "{{panel_name}} — title".
    if (t.Language == "en") {
      EXPECT_EQ(t.Subject, ev.en);
    } else if (t.Language == "de") {
      EXPECT_EQ(t.Subject, ev.de);
    }
    EXPECT_NE(t.Subject.find(" — "), std::string::npos);  // U+2014
    // Comparing two truth values checks both directions: the welcome mail must not start with the
    // panel name, and every other mail must.
    EXPECT_EQ(t.Subject.starts_with("{{panel_name}} — "), !created);
    EXPECT_EQ(t.Subject.ends_with("{{service_name}}"), t.EventKey == "service_down");
    auto subjectKeys = placeholdersOf(t.Subject);
    // Takes out the two names a subject may hold; whatever is left over is an error.
    subjectKeys.erase("panel_name");
    subjectKeys.erase("service_name");
    EXPECT_TRUE(subjectKeys.empty());

    // Bodies: the placeholders of the table, the logo first in de/en only.
    auto want = ev.placeholders;
    if (logoLang) want.insert("panel_logo_html");
    // Compares whole sets, so a placeholder too many fails just as a missing one does, the logo in
    // another language included.
    EXPECT_EQ(placeholdersOf(t.BodyHTML), want);
    EXPECT_TRUE(t.BodyHTML.starts_with(logoLang ? "{{panel_logo_html}}\n<h2>" : "<h2>"));
    // The tags are searched without their closing bracket, so that one with attributes is found as
    // well.
    for (const char* tag : {"<html", "<head", "<body"}) EXPECT_EQ(t.BodyHTML.find(tag), std::string::npos);
    EXPECT_EQ(t.BodyHTML.find('\r'), std::string::npos);

    // Heading: a greeting with the name for customers, a bare title for administrators.
    auto h2 = t.BodyHTML.substr(t.BodyHTML.find("<h2>") + 4);
    h2 = h2.substr(0, h2.find("</h2>"));
    if (ev.adminTitle.empty()) {
      EXPECT_NE(h2.find("{{customer_name}}"), std::string::npos) << h2;
    } else {
      EXPECT_EQ(h2.find("{{"), std::string::npos) << h2;
    }
    if (t.Language == "en") {
      EXPECT_EQ(h2, !ev.adminTitle.empty() ? ev.adminTitle
                    : created              ? "Welcome, {{customer_name}}!"
                                           : "Hello {{customer_name}},");
    }

    // Values stand in strong elements; the usage with its percent sign.
    for (const auto& key : ev.placeholders) {
      // The name is checked in the heading and the panel in the closing. The welcome mail shows
      // its values in table cells, which are checked at the end of the loop.
      if (key == "customer_name" || key == "panel_name" || created) continue;
      std::string strong = key == "usage_percent" ? "<strong>{{usage_percent}}%</strong>" : "<strong>{{" + key + "}}</strong>";
      EXPECT_NE(t.BodyHTML.find(strong), std::string::npos) << key;
    }

    // Closing: customer mails end with one (no panel in the welcome mail); administrators' do not.
    auto lastP = t.BodyHTML.substr(t.BodyHTML.rfind("<p>"));
    EXPECT_TRUE(lastP.ends_with("</p>"));
    if (ev.adminTitle.empty()) {
      // The line break between the regards and the sender marks a closing, so it is required here
      // and ruled out for administrators.
      EXPECT_NE(lastP.find("<br>"), std::string::npos);
      EXPECT_EQ(lastP.find("{{panel_name}}") != std::string::npos, !created);
      if (closings.contains(t.Language)) {
        const auto& c = closings.at(t.Language);
        EXPECT_EQ(lastP, "<p>" + (created ? c.second : c.first) + "</p>");
      }
    } else {
      EXPECT_EQ(lastP.find("<br>"), std::string::npos);
    }

    // The welcome mail's credentials table, between the introduction and the advice.
    if (created) {
      auto table = t.BodyHTML.find(R"(<table style="border-collapse:collapse;margin:16px 0">)");
      ASSERT_NE(table, std::string::npos);
      EXPECT_LT(t.BodyHTML.find("<p>"), table);
      EXPECT_LT(table, t.BodyHTML.find("<p>", table));
      // The flag says whether the value is set in monospace, as it is for the passwords and the
      // FTP user. The order counts, because each search goes on from the cell before. The
      // customer's name is missing because it stands in the heading.
      const std::pair<const char*, bool> rows[] = {
          {"domain", false}, {"email", false}, {"password", true}, {"ftp_user", true}, {"ftp_password", true}};
      std::size_t at = table;
      for (const auto& [key, mono] : rows) {
        std::string cell = std::string(mono ? R"(<td style="padding:6px 12px;font-family:monospace">)"
                                            : R"(<td style="padding:6px 12px">)") +
                           "{{" + key + "}}</td></tr>";
        // Finds the next row by its label cell, whose text differs by language and is therefore
        // not compared.
        auto row = t.BodyHTML.find("<tr>" + label, at);
        ASSERT_NE(row, std::string::npos) << key;
        auto pos = t.BodyHTML.find(cell, row);
        // The first "</td>" of the row closes the label and is five characters long, so the value
        // cell must start exactly five further on. A cell found in a later row would give another
        // position.
        EXPECT_EQ(pos, t.BodyHTML.find("</td>", row) + 5) << key;  // the value cell follows its label
        // Moves the search past this row's label, so the next key has to be found in a following
        // row.
        at = pos;
      }
    }
  }
  // Counts distinct pairs of event and language, so the total cannot be reached with duplicates.
  EXPECT_EQ(seen.size(), 112u);
}

}  // namespace
}  // namespace hd::services

// Built-in notification mails in German (the fallback language).
#include "services/mail_templates/mail_templates.hpp"

namespace hd::services::mailtpl {

// Hands out one constant table that pairs an event key with a subject line and an HTML body, for
// fourteen events from subscription_created to service_down. Nothing is filled in here: names in
// double braces, such as {{domain}}, stay in the text as markers until a value is put in their
// place outside this function. de(), en() and es() hold the same keys in the same order, so an
// event that is added, renamed or moved here needs the same change in the other two. The function
// takes no input, has no failure path and returns the same object at each call.
const LanguageTable& de() {
  // constexpr has the table built at compile time, so each part of an entry must be a constant and
  // no runtime formatting can go in. An entry is key, subject, body. Bodies are raw strings, so
  // the quotes in the style attributes need no escapes; the first )" ends the literal, and a style
  // value such as rgb(0,0,0)" would cut the body short there. Keys and marker names are matched by
  // spelling: RecordLoginAttempt raises "failed_logins" with "de" and values named email and
  // ip_address, the two names which that entry's body uses.
  static constexpr LanguageTable t{{
      {"subscription_created", "Willkommen — Ihre Hosting-Zugangsdaten",
       R"({{panel_logo_html}}
<h2>Willkommen, {{customer_name}}!</h2>
<p>Ihr Hosting-Konto ist eingerichtet. Hier sind Ihre Zugangsdaten:</p>
<table style="border-collapse:collapse;margin:16px 0">
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Domain</td><td style="padding:6px 12px">{{domain}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Panel-Login</td><td style="padding:6px 12px">{{email}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Panel-Passwort</td><td style="padding:6px 12px;font-family:monospace">{{password}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">FTP-Benutzer</td><td style="padding:6px 12px;font-family:monospace">{{ftp_user}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">FTP-Passwort</td><td style="padding:6px 12px;font-family:monospace">{{ftp_password}}</td></tr>
</table>
<p>Bitte ändern Sie Ihr Passwort nach der ersten Anmeldung.</p>
<p>Mit freundlichen Grüßen,<br>Ihr Hosting-Team</p>)"},
      {"subscription_expiring", "{{panel_name}} — Ihr Abonnement läuft bald ab",
       R"({{panel_logo_html}}
<h2>Hallo {{customer_name}},</h2>
<p>Ihr Abonnement <strong>{{subscription_name}}</strong> für <strong>{{domain}}</strong> läuft am <strong>{{expires_at}}</strong> ab.</p>
<p>Bitte verlängern Sie es rechtzeitig, damit Ihre Websites und Postfächer erreichbar bleiben.</p>
<p>Mit freundlichen Grüßen,<br>Ihr {{panel_name}} Team</p>)"},
      {"subscription_expired", "{{panel_name}} — Ihr Abonnement ist abgelaufen",
       R"({{panel_logo_html}}
<h2>Hallo {{customer_name}},</h2>
<p>Ihr Abonnement <strong>{{subscription_name}}</strong> für <strong>{{domain}}</strong> ist abgelaufen.</p>
<p>Bitte wenden Sie sich an uns, wenn Sie es wieder aktivieren möchten.</p>
<p>Mit freundlichen Grüßen,<br>Ihr {{panel_name}} Team</p>)"},
      {"subscription_suspended", "{{panel_name}} — Ihr Abonnement wurde gesperrt",
       R"({{panel_logo_html}}
<h2>Hallo {{customer_name}},</h2>
<p>Ihr Abonnement <strong>{{subscription_name}}</strong> für <strong>{{domain}}</strong> wurde gesperrt.</p>
<p>Bitte wenden Sie sich für Einzelheiten an unseren Support.</p>
<p>Mit freundlichen Grüßen,<br>Ihr {{panel_name}} Team</p>)"},
      {"disk_quota_warning", "{{panel_name}} — Speicherplatz-Warnung",
       R"({{panel_logo_html}}
<h2>Hallo {{customer_name}},</h2>
<p>Ihr Abonnement <strong>{{subscription_name}}</strong> belegt <strong>{{usage_percent}}%</strong> seines Speicherplatzes.</p>
<p>Bitte löschen Sie nicht mehr benötigte Dateien oder wählen Sie ein größeres Paket.</p>
<p>Mit freundlichen Grüßen,<br>Ihr {{panel_name}} Team</p>)"},
      {"disk_quota_critical", "{{panel_name}} — Speicherplatz kritisch",
       R"({{panel_logo_html}}
<h2>Hallo {{customer_name}},</h2>
<p>Ihr Abonnement <strong>{{subscription_name}}</strong> belegt <strong>{{usage_percent}}%</strong> seines Speicherplatzes und hat sein Limit fast erreicht.</p>
<p>Bitte schaffen Sie jetzt Platz, sonst können Uploads und eingehende E-Mails fehlschlagen.</p>
<p>Mit freundlichen Grüßen,<br>Ihr {{panel_name}} Team</p>)"},
      {"ssl_expiring", "{{panel_name}} — SSL-Zertifikat läuft bald ab",
       R"({{panel_logo_html}}
<h2>Hallo {{customer_name}},</h2>
<p>Das SSL-Zertifikat von <strong>{{domain}}</strong> läuft am <strong>{{expires_at}}</strong> ab.</p>
<p>Bitte stellen Sie sicher, dass die Domain weiterhin auf unsere Server zeigt, damit es erneuert werden kann.</p>
<p>Mit freundlichen Grüßen,<br>Ihr {{panel_name}} Team</p>)"},
      {"ssl_renewed", "{{panel_name}} — SSL-Zertifikat erneuert",
       R"({{panel_logo_html}}
<h2>SSL-Zertifikat erneuert</h2>
<p>Das SSL-Zertifikat von <strong>{{domain}}</strong> wurde erneuert.</p>)"},
      {"backup_failed", "{{panel_name}} — Backup fehlgeschlagen",
       R"({{panel_logo_html}}
<h2>Backup-Fehler</h2>
<p>Das Backup von <strong>{{subscription_name}}</strong> ist mit dem Fehler <strong>{{error}}</strong> fehlgeschlagen.</p>
<p>Bitte prüfen Sie das Backup-Ziel und die Protokolle des Servers.</p>)"},
      {"password_changed", "{{panel_name}} — Passwort geändert",
       R"({{panel_logo_html}}
<h2>Hallo {{customer_name}},</h2>
<p>Das Passwort Ihres Kontos wurde soeben geändert.</p>
<p>Falls Sie das nicht selbst waren, wenden Sie sich bitte sofort an unseren Support.</p>
<p>Mit freundlichen Grüßen,<br>Ihr {{panel_name}} Team</p>)"},
      {"login_new_ip", "{{panel_name}} — Anmeldung von neuer IP-Adresse",
       R"({{panel_logo_html}}
<h2>Hallo {{customer_name}},</h2>
<p>Ihr Konto wurde soeben von der IP-Adresse <strong>{{ip_address}}</strong> aus angemeldet.</p>
<p>Falls Sie das nicht waren, ändern Sie bitte sofort Ihr Passwort.</p>
<p>Mit freundlichen Grüßen,<br>Ihr {{panel_name}} Team</p>)"},
      {"failed_logins", "{{panel_name}} — Mehrere fehlgeschlagene Anmeldeversuche",
       R"({{panel_logo_html}}
<h2>Sicherheitswarnung</h2>
<p>Für <strong>{{email}}</strong> gab es mehrere fehlgeschlagene Anmeldeversuche von der IP-Adresse <strong>{{ip_address}}</strong>.</p>
<p>Die Adresse ist für die Dauer der Sperrzeit blockiert.</p>)"},
      {"server_disk_warning", "{{panel_name}} — Server-Speicherplatz niedrig",
       R"({{panel_logo_html}}
<h2>Server-Warnung</h2>
<p>Die Festplatte des Servers ist zu <strong>{{usage_percent}}%</strong> belegt.</p>
<p>Bitte schaffen Sie Platz oder vergrößern Sie die Festplatte.</p>)"},
      {"service_down", "{{panel_name}} — Dienst ausgefallen: {{service_name}}",
       R"({{panel_logo_html}}
<h2>Dienstausfall</h2>
<p>Diese Dienste laufen nicht: <strong>{{service_name}}</strong>.</p>
<p>Bitte prüfen Sie den Server.</p>)"},
  }};
  // The reference stays valid after the return because t is static. Without that keyword t would
  // end with the call and the caller would hold a dangling reference. Callers can therefore keep
  // the reference for as long as the program runs, and threads can read the table together without
  // a lock, since nothing writes to it. A mail with its values filled in has to be built in a
  // separate string.
  return t;
}

}  // namespace hd::services::mailtpl

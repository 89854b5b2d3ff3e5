// Built-in notification mails in Dutch.
#include "services/mail_templates/mail_templates.hpp"

namespace hd::services::mailtpl {

// Provides the Dutch mails as a fixed table of event key, subject line and HTML fragment, lined up
// with kEvents. Thirteen subjects start with {{panel_name}}; subscription_created is the
// exception, and its body does not use that marker either, closing with a general hosting team
// instead. The bodies hold no html or body element, just a heading followed by paragraphs, plus a
// table of access details in the first row. Wording uses the formal "u" throughout. Callers get
// the shared table itself and do the filling in on their own copy of a text.
const LanguageTable& nl() {
  // The bodies are raw strings, so the quotes of the style attributes need no backslashes and each
  // line break in the source becomes part of the mail. Indenting the HTML to match the code would
  // put those spaces into the body too. The text ends at the first closing parenthesis followed
  // directly by a double quote: a style value such as "color:rgb(0,0,0)" would end the literal
  // early and break the build, whereas a hex colour like the #F8FAFC used here does not.
  static constexpr LanguageTable t{{
      {"subscription_created", "Welkom — Uw hostinggegevens",
       R"(<h2>Welkom, {{customer_name}}!</h2>
<p>Uw hostingaccount is klaar. Dit zijn uw toegangsgegevens:</p>
<table style="border-collapse:collapse;margin:16px 0">
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Domein</td><td style="padding:6px 12px">{{domain}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Paneellogin</td><td style="padding:6px 12px">{{email}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Paneelwachtwoord</td><td style="padding:6px 12px;font-family:monospace">{{password}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">FTP-gebruiker</td><td style="padding:6px 12px;font-family:monospace">{{ftp_user}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">FTP-wachtwoord</td><td style="padding:6px 12px;font-family:monospace">{{ftp_password}}</td></tr>
</table>
<p>Wijzig uw wachtwoord na de eerste keer aanmelden.</p>
<p>Met vriendelijke groet,<br>Uw hostingteam</p>)"},
      {"subscription_expiring", "{{panel_name}} — Uw abonnement verloopt binnenkort",
       R"(<h2>Hallo {{customer_name}},</h2>
<p>Uw abonnement <strong>{{subscription_name}}</strong> voor <strong>{{domain}}</strong> verloopt op <strong>{{expires_at}}</strong>.</p>
<p>Verleng het op tijd, zodat uw websites en mailboxen online blijven.</p>
<p>Met vriendelijke groet,<br>Het {{panel_name}}-team</p>)"},
      {"subscription_expired", "{{panel_name}} — Uw abonnement is verlopen",
       R"(<h2>Hallo {{customer_name}},</h2>
<p>Uw abonnement <strong>{{subscription_name}}</strong> voor <strong>{{domain}}</strong> is verlopen.</p>
<p>Neem contact met ons op als u het opnieuw wilt activeren.</p>
<p>Met vriendelijke groet,<br>Het {{panel_name}}-team</p>)"},
      {"subscription_suspended", "{{panel_name}} — Uw abonnement is opgeschort",
       R"(<h2>Hallo {{customer_name}},</h2>
<p>Uw abonnement <strong>{{subscription_name}}</strong> voor <strong>{{domain}}</strong> is opgeschort.</p>
<p>Neem contact op met onze support voor meer informatie.</p>
<p>Met vriendelijke groet,<br>Het {{panel_name}}-team</p>)"},
      {"disk_quota_warning", "{{panel_name}} — Waarschuwing schijfruimte",
       R"(<h2>Hallo {{customer_name}},</h2>
<p>Uw abonnement <strong>{{subscription_name}}</strong> gebruikt <strong>{{usage_percent}}%</strong> van zijn schijfruimte.</p>
<p>Verwijder bestanden die u niet meer nodig hebt of kies een groter pakket.</p>
<p>Met vriendelijke groet,<br>Het {{panel_name}}-team</p>)"},
      {"disk_quota_critical", "{{panel_name}} — Schijfruimte kritiek",
       R"(<h2>Hallo {{customer_name}},</h2>
<p>Uw abonnement <strong>{{subscription_name}}</strong> gebruikt <strong>{{usage_percent}}%</strong> van zijn schijfruimte en heeft de limiet bijna bereikt.</p>
<p>Maak nu ruimte vrij, anders kunnen uploads en inkomende e-mail mislukken.</p>
<p>Met vriendelijke groet,<br>Het {{panel_name}}-team</p>)"},
      {"ssl_expiring", "{{panel_name}} — SSL-certificaat verloopt binnenkort",
       R"(<h2>Hallo {{customer_name}},</h2>
<p>Het SSL-certificaat van <strong>{{domain}}</strong> verloopt op <strong>{{expires_at}}</strong>.</p>
<p>Controleer of het domein nog naar onze servers verwijst, zodat het vernieuwd kan worden.</p>
<p>Met vriendelijke groet,<br>Het {{panel_name}}-team</p>)"},
      {"ssl_renewed", "{{panel_name}} — SSL-certificaat vernieuwd",
       R"(<h2>SSL-certificaat vernieuwd</h2>
<p>Het SSL-certificaat van <strong>{{domain}}</strong> is vernieuwd.</p>)"},
      {"backup_failed", "{{panel_name}} — Back-up mislukt",
       R"(<h2>Back-upfout</h2>
<p>De back-up van <strong>{{subscription_name}}</strong> is mislukt met de fout <strong>{{error}}</strong>.</p>
<p>Controleer het back-updoel en de logbestanden van de server.</p>)"},
      {"password_changed", "{{panel_name}} — Wachtwoord gewijzigd",
       R"(<h2>Hallo {{customer_name}},</h2>
<p>Het wachtwoord van uw account is zojuist gewijzigd.</p>
<p>Als u dit niet zelf hebt gedaan, neem dan direct contact op met onze support.</p>
<p>Met vriendelijke groet,<br>Het {{panel_name}}-team</p>)"},
      {"login_new_ip", "{{panel_name}} — Aanmelding vanaf nieuw IP-adres",
       R"(<h2>Hallo {{customer_name}},</h2>
<p>Er is zojuist op uw account aangemeld vanaf het IP-adres <strong>{{ip_address}}</strong>.</p>
<p>Was u dit niet, wijzig dan direct uw wachtwoord.</p>
<p>Met vriendelijke groet,<br>Het {{panel_name}}-team</p>)"},
      {"failed_logins", "{{panel_name}} — Meerdere mislukte aanmeldpogingen",
       R"(<h2>Beveiligingswaarschuwing</h2>
<p>Er waren meerdere mislukte aanmeldpogingen voor <strong>{{email}}</strong> vanaf het IP-adres <strong>{{ip_address}}</strong>.</p>
<p>Het adres is geblokkeerd voor de duur van de vergrendeling.</p>)"},
      {"server_disk_warning", "{{panel_name}} — Weinig schijfruimte op de server",
       R"(<h2>Serverwaarschuwing</h2>
<p>De schijf van de server is voor <strong>{{usage_percent}}%</strong> vol.</p>
<p>Maak ruimte vrij of vergroot de schijf.</p>)"},
      {"service_down", "{{panel_name}} — Dienst uitgevallen: {{service_name}}",
       R"(<h2>Storing van dienst</h2>
<p>Deze diensten draaien niet: <strong>{{service_name}}</strong>.</p>
<p>Controleer de server.</p>)"},
  }};
  // Threads can call this at the same time without a lock. The table is initialised with constants
  // before any code runs, so there is no first call that has to build it and no dependence on the
  // start-up order of other source files; a static object elsewhere may call it from its
  // constructor. After that it is const and nobody writes to it. Replacing constexpr with values
  // worked out at run time would give up the start-up guarantee and add a one-time initialisation
  // on first use.
  return t;
}

}  // namespace hd::services::mailtpl

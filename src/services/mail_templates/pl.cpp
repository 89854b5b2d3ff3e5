// Built-in notification mails in Polish.
#include "services/mail_templates/mail_templates.hpp"

namespace hd::services::mailtpl {

// Returns the Polish subject and body templates for the fourteen events, keyed and ordered like
// kEvents. The rows form a contract with whoever fills them in: a marker is plain text between
// double braces, and each event uses the same set of marker names as in the other languages. For
// failed_logins these are panel_name in the subject, then email and ip_address in the body. A
// renamed or misspelt marker still compiles, since the compiler sees nothing but characters. The
// table never changes, so repeated calls give the same rows.
const LanguageTable& pl() {
  // Some markers lean on the text around them, which limits what their values may look like. The
  // percent sign is written after {{usage_percent}}, so the value has to be the bare number: 91
  // gives "91%", while "91%" would give "91%%". {{expires_at}} directly follows "wygasa" and has
  // to read as a date there. {{service_name}} appears in both subject and body of service_down,
  // and the body speaks of services in the plural, so a list of several names fits that sentence.
  static constexpr LanguageTable t{{
      {"subscription_created", "Witamy — Twoje dane dostępowe do hostingu",
       R"(<h2>Witamy, {{customer_name}}!</h2>
<p>Twoje konto hostingowe jest gotowe. Oto Twoje dane dostępowe:</p>
<table style="border-collapse:collapse;margin:16px 0">
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Domena</td><td style="padding:6px 12px">{{domain}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Login do panelu</td><td style="padding:6px 12px">{{email}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Hasło do panelu</td><td style="padding:6px 12px;font-family:monospace">{{password}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Użytkownik FTP</td><td style="padding:6px 12px;font-family:monospace">{{ftp_user}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Hasło FTP</td><td style="padding:6px 12px;font-family:monospace">{{ftp_password}}</td></tr>
</table>
<p>Zmień hasło po pierwszym zalogowaniu.</p>
<p>Z poważaniem,<br>Twój zespół hostingowy</p>)"},
      {"subscription_expiring", "{{panel_name}} — Twoja subskrypcja wkrótce wygaśnie",
       R"(<h2>Witaj {{customer_name}},</h2>
<p>Twoja subskrypcja <strong>{{subscription_name}}</strong> dla <strong>{{domain}}</strong> wygasa <strong>{{expires_at}}</strong>.</p>
<p>Odnów ją na czas, aby Twoje strony i skrzynki pocztowe pozostały dostępne.</p>
<p>Z poważaniem,<br>Zespół {{panel_name}}</p>)"},
      {"subscription_expired", "{{panel_name}} — Twoja subskrypcja wygasła",
       R"(<h2>Witaj {{customer_name}},</h2>
<p>Twoja subskrypcja <strong>{{subscription_name}}</strong> dla <strong>{{domain}}</strong> wygasła.</p>
<p>Skontaktuj się z nami, jeśli chcesz ją ponownie aktywować.</p>
<p>Z poważaniem,<br>Zespół {{panel_name}}</p>)"},
      {"subscription_suspended", "{{panel_name}} — Twoja subskrypcja została zawieszona",
       R"(<h2>Witaj {{customer_name}},</h2>
<p>Twoja subskrypcja <strong>{{subscription_name}}</strong> dla <strong>{{domain}}</strong> została zawieszona.</p>
<p>Skontaktuj się z naszym wsparciem, aby dowiedzieć się więcej.</p>
<p>Z poważaniem,<br>Zespół {{panel_name}}</p>)"},
      {"disk_quota_warning", "{{panel_name}} — Ostrzeżenie o miejscu na dysku",
       R"(<h2>Witaj {{customer_name}},</h2>
<p>Twoja subskrypcja <strong>{{subscription_name}}</strong> wykorzystuje <strong>{{usage_percent}}%</strong> miejsca na dysku.</p>
<p>Usuń niepotrzebne pliki lub wybierz większy pakiet.</p>
<p>Z poważaniem,<br>Zespół {{panel_name}}</p>)"},
      {"disk_quota_critical", "{{panel_name}} — Krytyczny poziom miejsca na dysku",
       R"(<h2>Witaj {{customer_name}},</h2>
<p>Twoja subskrypcja <strong>{{subscription_name}}</strong> wykorzystuje <strong>{{usage_percent}}%</strong> miejsca na dysku i prawie osiągnęła limit.</p>
<p>Zwolnij miejsce teraz, w przeciwnym razie przesyłanie plików i poczta przychodząca mogą zawodzić.</p>
<p>Z poważaniem,<br>Zespół {{panel_name}}</p>)"},
      {"ssl_expiring", "{{panel_name}} — Certyfikat SSL wkrótce wygaśnie",
       R"(<h2>Witaj {{customer_name}},</h2>
<p>Certyfikat SSL domeny <strong>{{domain}}</strong> wygasa <strong>{{expires_at}}</strong>.</p>
<p>Upewnij się, że domena nadal wskazuje na nasze serwery, aby można go było odnowić.</p>
<p>Z poważaniem,<br>Zespół {{panel_name}}</p>)"},
      {"ssl_renewed", "{{panel_name}} — Certyfikat SSL odnowiony",
       R"(<h2>Certyfikat SSL odnowiony</h2>
<p>Certyfikat SSL domeny <strong>{{domain}}</strong> został odnowiony.</p>)"},
      {"backup_failed", "{{panel_name}} — Kopia zapasowa nie powiodła się",
       R"(<h2>Błąd kopii zapasowej</h2>
<p>Kopia zapasowa <strong>{{subscription_name}}</strong> nie powiodła się z błędem <strong>{{error}}</strong>.</p>
<p>Sprawdź miejsce docelowe kopii i logi serwera.</p>)"},
      {"password_changed", "{{panel_name}} — Hasło zostało zmienione",
       R"(<h2>Witaj {{customer_name}},</h2>
<p>Hasło do Twojego konta zostało właśnie zmienione.</p>
<p>Jeśli to nie Ty, natychmiast skontaktuj się z naszym wsparciem.</p>
<p>Z poważaniem,<br>Zespół {{panel_name}}</p>)"},
      {"login_new_ip", "{{panel_name}} — Logowanie z nowego adresu IP",
       R"(<h2>Witaj {{customer_name}},</h2>
<p>Na Twoje konto zalogowano się właśnie z adresu IP <strong>{{ip_address}}</strong>.</p>
<p>Jeśli to nie Ty, natychmiast zmień hasło.</p>
<p>Z poważaniem,<br>Zespół {{panel_name}}</p>)"},
      {"failed_logins", "{{panel_name}} — Wiele nieudanych prób logowania",
       R"(<h2>Ostrzeżenie bezpieczeństwa</h2>
<p>Odnotowano wiele nieudanych prób logowania na <strong>{{email}}</strong> z adresu IP <strong>{{ip_address}}</strong>.</p>
<p>Adres jest zablokowany na czas blokady.</p>)"},
      {"server_disk_warning", "{{panel_name}} — Mało miejsca na dysku serwera",
       R"(<h2>Ostrzeżenie serwera</h2>
<p>Dysk serwera jest zapełniony w <strong>{{usage_percent}}%</strong>.</p>
<p>Zwolnij miejsce lub powiększ dysk.</p>)"},
      {"service_down", "{{panel_name}} — Usługa nie działa: {{service_name}}",
       R"(<h2>Awaria usługi</h2>
<p>Te usługi nie działają: <strong>{{service_name}}</strong>.</p>
<p>Sprawdź serwer.</p>)"},
  }};
  // The table is constexpr but the function is not, so callers in other files cannot use its
  // result in a static_assert or another constant expression. A check that the keys match kEvents
  // would have to sit inside this function, where t is visible, or run when the program does.
  // Keeping t local also lets each language use the same short name without a clash, and leaves
  // the function as the one way to reach these texts.
  return t;
}

}  // namespace hd::services::mailtpl

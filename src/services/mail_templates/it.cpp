// Built-in notification mails in Italian.
#include "services/mail_templates/mail_templates.hpp"

namespace hd::services::mailtpl {

// Supplies the Italian wording of the built-in mails, one row of key, subject and HTML body per
// event, in the order of kEvents. Nine bodies greet {{customer_name}}; the other five,
// ssl_renewed, backup_failed, failed_logins, server_disk_warning and service_down, open with a
// plain heading, and these five also have notifyCustomer off in kEvents. The texts address the
// reader informally, which new rows should keep up. Data flows one way: the literals are compiled
// into the table, and callers read them through the returned reference.
const LanguageTable& it() {
  // constexpr makes the compiler build the whole table, including the length of each string_view,
  // so the first call does no setup work. It also means a row can hold only constant expressions:
  // a std::string built at run time or a value read from settings would not compile. Lengths count
  // bytes, not letters. In UTF-8 the "è" of "è scaduto" takes two bytes and the long dash in the
  // subjects three, so cutting a subject at a fixed size() can split a character.
  static constexpr LanguageTable t{{
      {"subscription_created", "Benvenuto — Le tue credenziali di hosting",
       R"(<h2>Benvenuto, {{customer_name}}!</h2>
<p>Il tuo account di hosting è pronto. Ecco i tuoi dati di accesso:</p>
<table style="border-collapse:collapse;margin:16px 0">
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Dominio</td><td style="padding:6px 12px">{{domain}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Accesso al pannello</td><td style="padding:6px 12px">{{email}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Password del pannello</td><td style="padding:6px 12px;font-family:monospace">{{password}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Utente FTP</td><td style="padding:6px 12px;font-family:monospace">{{ftp_user}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Password FTP</td><td style="padding:6px 12px;font-family:monospace">{{ftp_password}}</td></tr>
</table>
<p>Cambia la password dopo il primo accesso.</p>
<p>Cordiali saluti,<br>Il tuo team di hosting</p>)"},
      {"subscription_expiring", "{{panel_name}} — Il tuo abbonamento sta per scadere",
       R"(<h2>Ciao {{customer_name}},</h2>
<p>Il tuo abbonamento <strong>{{subscription_name}}</strong> per <strong>{{domain}}</strong> scade il <strong>{{expires_at}}</strong>.</p>
<p>Rinnovalo in tempo, così i tuoi siti e le tue caselle di posta restano online.</p>
<p>Cordiali saluti,<br>Il team di {{panel_name}}</p>)"},
      {"subscription_expired", "{{panel_name}} — Il tuo abbonamento è scaduto",
       R"(<h2>Ciao {{customer_name}},</h2>
<p>Il tuo abbonamento <strong>{{subscription_name}}</strong> per <strong>{{domain}}</strong> è scaduto.</p>
<p>Contattaci se desideri riattivarlo.</p>
<p>Cordiali saluti,<br>Il team di {{panel_name}}</p>)"},
      {"subscription_suspended", "{{panel_name}} — Il tuo abbonamento è stato sospeso",
       R"(<h2>Ciao {{customer_name}},</h2>
<p>Il tuo abbonamento <strong>{{subscription_name}}</strong> per <strong>{{domain}}</strong> è stato sospeso.</p>
<p>Contatta il nostro supporto per saperne di più.</p>
<p>Cordiali saluti,<br>Il team di {{panel_name}}</p>)"},
      {"disk_quota_warning", "{{panel_name}} — Avviso spazio su disco",
       R"(<h2>Ciao {{customer_name}},</h2>
<p>Il tuo abbonamento <strong>{{subscription_name}}</strong> usa il <strong>{{usage_percent}}%</strong> del suo spazio su disco.</p>
<p>Elimina i file che non ti servono più o scegli un pacchetto più grande.</p>
<p>Cordiali saluti,<br>Il team di {{panel_name}}</p>)"},
      {"disk_quota_critical", "{{panel_name}} — Spazio su disco critico",
       R"(<h2>Ciao {{customer_name}},</h2>
<p>Il tuo abbonamento <strong>{{subscription_name}}</strong> usa il <strong>{{usage_percent}}%</strong> del suo spazio su disco e ha quasi raggiunto il limite.</p>
<p>Libera spazio subito, altrimenti caricamenti ed e-mail in arrivo potrebbero non riuscire.</p>
<p>Cordiali saluti,<br>Il team di {{panel_name}}</p>)"},
      {"ssl_expiring", "{{panel_name}} — Il certificato SSL sta per scadere",
       R"(<h2>Ciao {{customer_name}},</h2>
<p>Il certificato SSL di <strong>{{domain}}</strong> scade il <strong>{{expires_at}}</strong>.</p>
<p>Verifica che il dominio punti ancora ai nostri server, così potrà essere rinnovato.</p>
<p>Cordiali saluti,<br>Il team di {{panel_name}}</p>)"},
      {"ssl_renewed", "{{panel_name}} — Certificato SSL rinnovato",
       R"(<h2>Certificato SSL rinnovato</h2>
<p>Il certificato SSL di <strong>{{domain}}</strong> è stato rinnovato.</p>)"},
      {"backup_failed", "{{panel_name}} — Backup non riuscito",
       R"(<h2>Errore di backup</h2>
<p>Il backup di <strong>{{subscription_name}}</strong> non è riuscito con l'errore <strong>{{error}}</strong>.</p>
<p>Controlla la destinazione del backup e i log del server.</p>)"},
      {"password_changed", "{{panel_name}} — Password modificata",
       R"(<h2>Ciao {{customer_name}},</h2>
<p>La password del tuo account è stata appena modificata.</p>
<p>Se non sei stato tu, contatta subito il nostro supporto.</p>
<p>Cordiali saluti,<br>Il team di {{panel_name}}</p>)"},
      {"login_new_ip", "{{panel_name}} — Accesso da un nuovo indirizzo IP",
       R"(<h2>Ciao {{customer_name}},</h2>
<p>È stato appena effettuato un accesso al tuo account dall'indirizzo IP <strong>{{ip_address}}</strong>.</p>
<p>Se non sei stato tu, cambia subito la password.</p>
<p>Cordiali saluti,<br>Il team di {{panel_name}}</p>)"},
      {"failed_logins", "{{panel_name}} — Diversi tentativi di accesso non riusciti",
       R"(<h2>Avviso di sicurezza</h2>
<p>Ci sono stati diversi tentativi di accesso non riusciti per <strong>{{email}}</strong> dall'indirizzo IP <strong>{{ip_address}}</strong>.</p>
<p>L'indirizzo è bloccato per la durata del blocco.</p>)"},
      {"server_disk_warning", "{{panel_name}} — Spazio su disco del server in esaurimento",
       R"(<h2>Avviso del server</h2>
<p>Il disco del server è pieno al <strong>{{usage_percent}}%</strong>.</p>
<p>Libera spazio o ingrandisci il disco.</p>)"},
      {"service_down", "{{panel_name}} — Servizio non disponibile: {{service_name}}",
       R"(<h2>Interruzione del servizio</h2>
<p>Questi servizi non sono in esecuzione: <strong>{{service_name}}</strong>.</p>
<p>Controlla il server.</p>)"},
  }};
  // Binding the result to a const reference costs nothing, while storing it in a plain auto
  // variable copies the array: 14 rows of three string_views, so 42 views. Even that copy
  // duplicates no mail text, since its views still point at the same literals. Changing a row in
  // such a copy affects only the copy; the table behind the reference is const. Code that has to
  // fill in markers needs its own std::string, because a string_view gives no way to write to its
  // characters.
  return t;
}

}  // namespace hd::services::mailtpl

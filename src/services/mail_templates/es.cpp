// Built-in notification mails in Spanish.
#include "services/mail_templates/mail_templates.hpp"

namespace hd::services::mailtpl {

// Supplies the Spanish wording of the notification mails, keyed by the same fourteen event names
// as de() and en(). Nine entries greet the reader through customer_name; the other five,
// ssl_renewed, backup_failed, failed_logins, server_disk_warning and service_down, open with a
// plain heading and need no customer name among their values. The bodies start directly at their
// h2 heading. The keys and marker names stay in English because they are identifiers, and only the
// text around them is translated. As in the other languages, the caller gets the raw templates and
// the values go in later.
const LanguageTable& es() {
  // The sentences are built around their markers, so a value must fit the words beside it. "vence
  // el" already holds the article: "15 de marzo" gives "vence el 15 de marzo", while "el 15 de
  // marzo" would repeat it. The percent sign after usage_percent is in the text as well, so 91
  // gives "usa el 91%". Accented letters and the opening exclamation mark stand in the literals as
  // themselves, not as HTML entities, so the file's encoding has to survive editing and must match
  // what the compiler expects. The markers must stay exactly as written, without translation.
  static constexpr LanguageTable t{{
      {"subscription_created", "Bienvenido — Sus credenciales de hosting",
       R"(<h2>¡Bienvenido, {{customer_name}}!</h2>
<p>Su cuenta de hosting está lista. Estos son sus datos de acceso:</p>
<table style="border-collapse:collapse;margin:16px 0">
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Dominio</td><td style="padding:6px 12px">{{domain}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Usuario del panel</td><td style="padding:6px 12px">{{email}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Contraseña del panel</td><td style="padding:6px 12px;font-family:monospace">{{password}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Usuario FTP</td><td style="padding:6px 12px;font-family:monospace">{{ftp_user}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Contraseña FTP</td><td style="padding:6px 12px;font-family:monospace">{{ftp_password}}</td></tr>
</table>
<p>Cambie su contraseña después del primer inicio de sesión.</p>
<p>Saludos cordiales,<br>Su equipo de hosting</p>)"},
      {"subscription_expiring", "{{panel_name}} — Su suscripción vence pronto",
       R"(<h2>Hola {{customer_name}},</h2>
<p>Su suscripción <strong>{{subscription_name}}</strong> para <strong>{{domain}}</strong> vence el <strong>{{expires_at}}</strong>.</p>
<p>Renuévela a tiempo para que sus sitios web y buzones sigan en línea.</p>
<p>Saludos cordiales,<br>El equipo de {{panel_name}}</p>)"},
      {"subscription_expired", "{{panel_name}} — Su suscripción ha vencido",
       R"(<h2>Hola {{customer_name}},</h2>
<p>Su suscripción <strong>{{subscription_name}}</strong> para <strong>{{domain}}</strong> ha vencido.</p>
<p>Póngase en contacto con nosotros si desea reactivarla.</p>
<p>Saludos cordiales,<br>El equipo de {{panel_name}}</p>)"},
      {"subscription_suspended", "{{panel_name}} — Su suscripción ha sido suspendida",
       R"(<h2>Hola {{customer_name}},</h2>
<p>Su suscripción <strong>{{subscription_name}}</strong> para <strong>{{domain}}</strong> ha sido suspendida.</p>
<p>Póngase en contacto con nuestro soporte para más información.</p>
<p>Saludos cordiales,<br>El equipo de {{panel_name}}</p>)"},
      {"disk_quota_warning", "{{panel_name}} — Advertencia de espacio en disco",
       R"(<h2>Hola {{customer_name}},</h2>
<p>Su suscripción <strong>{{subscription_name}}</strong> usa el <strong>{{usage_percent}}%</strong> de su espacio en disco.</p>
<p>Elimine los archivos que ya no necesite o elija un paquete mayor.</p>
<p>Saludos cordiales,<br>El equipo de {{panel_name}}</p>)"},
      {"disk_quota_critical", "{{panel_name}} — Espacio en disco crítico",
       R"(<h2>Hola {{customer_name}},</h2>
<p>Su suscripción <strong>{{subscription_name}}</strong> usa el <strong>{{usage_percent}}%</strong> de su espacio en disco y casi ha alcanzado su límite.</p>
<p>Libere espacio ahora; de lo contrario, las subidas y el correo entrante pueden fallar.</p>
<p>Saludos cordiales,<br>El equipo de {{panel_name}}</p>)"},
      {"ssl_expiring", "{{panel_name}} — El certificado SSL vence pronto",
       R"(<h2>Hola {{customer_name}},</h2>
<p>El certificado SSL de <strong>{{domain}}</strong> vence el <strong>{{expires_at}}</strong>.</p>
<p>Compruebe que el dominio sigue apuntando a nuestros servidores para que pueda renovarse.</p>
<p>Saludos cordiales,<br>El equipo de {{panel_name}}</p>)"},
      {"ssl_renewed", "{{panel_name}} — Certificado SSL renovado",
       R"(<h2>Certificado SSL renovado</h2>
<p>El certificado SSL de <strong>{{domain}}</strong> se ha renovado.</p>)"},
      {"backup_failed", "{{panel_name}} — La copia de seguridad ha fallado",
       R"(<h2>Error de copia de seguridad</h2>
<p>La copia de seguridad de <strong>{{subscription_name}}</strong> falló con el error <strong>{{error}}</strong>.</p>
<p>Revise el destino de la copia y los registros del servidor.</p>)"},
      {"password_changed", "{{panel_name}} — Contraseña cambiada",
       R"(<h2>Hola {{customer_name}},</h2>
<p>La contraseña de su cuenta acaba de cambiarse.</p>
<p>Si no lo hizo usted, póngase en contacto con nuestro soporte de inmediato.</p>
<p>Saludos cordiales,<br>El equipo de {{panel_name}}</p>)"},
      {"login_new_ip", "{{panel_name}} — Inicio de sesión desde una nueva dirección IP",
       R"(<h2>Hola {{customer_name}},</h2>
<p>Se acaba de iniciar sesión en su cuenta desde la dirección IP <strong>{{ip_address}}</strong>.</p>
<p>Si no fue usted, cambie su contraseña de inmediato.</p>
<p>Saludos cordiales,<br>El equipo de {{panel_name}}</p>)"},
      {"failed_logins", "{{panel_name}} — Varios intentos de inicio de sesión fallidos",
       R"(<h2>Advertencia de seguridad</h2>
<p>Hubo varios intentos fallidos de inicio de sesión para <strong>{{email}}</strong> desde la dirección IP <strong>{{ip_address}}</strong>.</p>
<p>La dirección queda bloqueada durante el tiempo de bloqueo.</p>)"},
      {"server_disk_warning", "{{panel_name}} — Poco espacio en disco en el servidor",
       R"(<h2>Advertencia del servidor</h2>
<p>El disco del servidor está lleno al <strong>{{usage_percent}}%</strong>.</p>
<p>Libere espacio o amplíe el disco.</p>)"},
      {"service_down", "{{panel_name}} — Servicio caído: {{service_name}}",
       R"(<h2>Interrupción del servicio</h2>
<p>Estos servicios no están en ejecución: <strong>{{service_name}}</strong>.</p>
<p>Revise el servidor.</p>)"},
  }};
  // Returns the shared table itself, not a copy, and the const keeps callers from filling markers
  // in place. If "Ana" were written over {{customer_name}} in the table, the marker would be gone
  // and the next customer's mail would greet Ana too. Each mail therefore starts from these
  // unchanged texts. The static storage of t lets the reference outlive the call.
  return t;
}

}  // namespace hd::services::mailtpl

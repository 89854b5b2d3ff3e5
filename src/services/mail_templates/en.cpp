// Built-in notification mails in English.
#include "services/mail_templates/mail_templates.hpp"

namespace hd::services::mailtpl {

// Supplies the English wording of the notification mails as a constant table of key, subject and
// HTML body. The marker names are the contract with the code that fills them: for a given event
// they are the same in de(), en() and es(), apart from panel_logo_html, which es() does not use,
// so one set of values fits the three languages. A rewording may move a marker within its sentence
// but must keep its spelling, and a new marker needs a value wherever that event is raised. The
// function only returns the table; it neither picks a language nor sends anything.
const LanguageTable& en() {
  // The value for usage_percent must be a bare number, because the texts add the sign themselves:
  // 91 gives "is using 91% of its disk space", while "91%" would give "91%%". Subjects hold no
  // HTML, and service_down puts service_name into the subject as well as the body, so that value
  // has to read well as plain text too. Its body says "These services", which lets one value name
  // several. subscription_created is the one entry without panel_name: its subject is fixed text
  // and it signs as "Your Hosting Team". Line breaks inside a raw string become part of the mail's
  // HTML.
  static constexpr LanguageTable t{{
      {"subscription_created", "Welcome — Your Hosting Credentials",
       R"({{panel_logo_html}}
<h2>Welcome, {{customer_name}}!</h2>
<p>Your hosting account is ready. These are your access details:</p>
<table style="border-collapse:collapse;margin:16px 0">
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Domain</td><td style="padding:6px 12px">{{domain}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Panel login</td><td style="padding:6px 12px">{{email}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Panel password</td><td style="padding:6px 12px;font-family:monospace">{{password}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">FTP user</td><td style="padding:6px 12px;font-family:monospace">{{ftp_user}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">FTP password</td><td style="padding:6px 12px;font-family:monospace">{{ftp_password}}</td></tr>
</table>
<p>Please change your password after your first login.</p>
<p>Best regards,<br>Your Hosting Team</p>)"},
      {"subscription_expiring", "{{panel_name}} — Your Subscription is Expiring Soon",
       R"({{panel_logo_html}}
<h2>Hello {{customer_name}},</h2>
<p>Your subscription <strong>{{subscription_name}}</strong> for <strong>{{domain}}</strong> expires on <strong>{{expires_at}}</strong>.</p>
<p>Please renew it in time so that your websites and mailboxes stay online.</p>
<p>Best regards,<br>Your {{panel_name}} Team</p>)"},
      {"subscription_expired", "{{panel_name}} — Your Subscription Has Expired",
       R"({{panel_logo_html}}
<h2>Hello {{customer_name}},</h2>
<p>Your subscription <strong>{{subscription_name}}</strong> for <strong>{{domain}}</strong> has expired.</p>
<p>Please contact us if you would like to reactivate it.</p>
<p>Best regards,<br>Your {{panel_name}} Team</p>)"},
      {"subscription_suspended", "{{panel_name}} — Your Subscription Has Been Suspended",
       R"({{panel_logo_html}}
<h2>Hello {{customer_name}},</h2>
<p>Your subscription <strong>{{subscription_name}}</strong> for <strong>{{domain}}</strong> has been suspended.</p>
<p>Please contact our support to find out more.</p>
<p>Best regards,<br>Your {{panel_name}} Team</p>)"},
      {"disk_quota_warning", "{{panel_name}} — Disk Space Warning",
       R"({{panel_logo_html}}
<h2>Hello {{customer_name}},</h2>
<p>Your subscription <strong>{{subscription_name}}</strong> is using <strong>{{usage_percent}}%</strong> of its disk space.</p>
<p>Please delete files you no longer need or choose a larger package.</p>
<p>Best regards,<br>Your {{panel_name}} Team</p>)"},
      {"disk_quota_critical", "{{panel_name}} — Disk Space Critical",
       R"({{panel_logo_html}}
<h2>Hello {{customer_name}},</h2>
<p>Your subscription <strong>{{subscription_name}}</strong> is using <strong>{{usage_percent}}%</strong> of its disk space and has almost reached its limit.</p>
<p>Please free up space now, otherwise uploads and incoming mail may fail.</p>
<p>Best regards,<br>Your {{panel_name}} Team</p>)"},
      {"ssl_expiring", "{{panel_name}} — SSL Certificate Expiring Soon",
       R"({{panel_logo_html}}
<h2>Hello {{customer_name}},</h2>
<p>The SSL certificate of <strong>{{domain}}</strong> expires on <strong>{{expires_at}}</strong>.</p>
<p>Please make sure that the domain still points to our servers so that it can be renewed.</p>
<p>Best regards,<br>Your {{panel_name}} Team</p>)"},
      {"ssl_renewed", "{{panel_name}} — SSL Certificate Renewed",
       R"({{panel_logo_html}}
<h2>SSL Certificate Renewed</h2>
<p>The SSL certificate of <strong>{{domain}}</strong> has been renewed.</p>)"},
      {"backup_failed", "{{panel_name}} — Backup Failed",
       R"({{panel_logo_html}}
<h2>Backup Error</h2>
<p>The backup of <strong>{{subscription_name}}</strong> failed with the error <strong>{{error}}</strong>.</p>
<p>Please check the backup target and the server's logs.</p>)"},
      {"password_changed", "{{panel_name}} — Password Changed",
       R"({{panel_logo_html}}
<h2>Hello {{customer_name}},</h2>
<p>The password of your account has just been changed.</p>
<p>If you did not do this yourself, please contact our support at once.</p>
<p>Best regards,<br>Your {{panel_name}} Team</p>)"},
      {"login_new_ip", "{{panel_name}} — Login from New IP Address",
       R"({{panel_logo_html}}
<h2>Hello {{customer_name}},</h2>
<p>Your account has just been signed in from the IP address <strong>{{ip_address}}</strong>.</p>
<p>If this was not you, please change your password at once.</p>
<p>Best regards,<br>Your {{panel_name}} Team</p>)"},
      {"failed_logins", "{{panel_name}} — Multiple Failed Login Attempts",
       R"({{panel_logo_html}}
<h2>Security Warning</h2>
<p>There were several failed login attempts for <strong>{{email}}</strong> from the IP address <strong>{{ip_address}}</strong>.</p>
<p>The address is blocked for the lockout period.</p>)"},
      {"server_disk_warning", "{{panel_name}} — Server Disk Space Low",
       R"({{panel_logo_html}}
<h2>Server Warning</h2>
<p>The server's disk is <strong>{{usage_percent}}%</strong> full.</p>
<p>Please free up space or enlarge the disk.</p>)"},
      {"service_down", "{{panel_name}} — Service Down: {{service_name}}",
       R"({{panel_logo_html}}
<h2>Service Outage</h2>
<p>These services are not running: <strong>{{service_name}}</strong>.</p>
<p>Please check the server.</p>)"},
  }};
  // Because t is initialised at compile time, this line does no more than pass out a reference:
  // there is no setup on the first call and no wait when several threads arrive together. A static
  // initialiser in another file that calls en() already finds the full table, whatever order the
  // files are initialised in. That would change if an entry needed a value computed at run time,
  // which constexpr rejects at compile time.
  return t;
}

}  // namespace hd::services::mailtpl

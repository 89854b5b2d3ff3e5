// Built-in notification mails in French.
#include "services/mail_templates/mail_templates.hpp"

namespace hd::services::mailtpl {

// Hands out the French subjects and HTML bodies of the fourteen notification events as one
// read-only table. Each row joins an event key to its texts, and row i carries the same key as
// kEvents[i], so it can be matched by position or by key: row 6 and kEvents[6] are both
// ssl_expiring. The {{name}} markers stay in the texts as written; nothing here fills them in, so
// what comes back is templates, not finished mails. The function takes no input and changes no
// state, so calls need no order.
const LanguageTable& fr() {
  // The outer braces open std::array and the inner ones the plain array it wraps; each pair after
  // that is one Text. LanguageTable fixes the size at 14, so a fifteenth row fails to compile, but
  // a missing row does not: the rows behind it move up and the last Text is left with empty views.
  // Without the ssl_expiring row, index 6 would hold ssl_renewed and index 13 nothing. A new event
  // therefore has to go into kEvents, the array size and each language table at the same position.
  static constexpr LanguageTable t{{
      {"subscription_created", "Bienvenue — Vos identifiants d'hébergement",
       R"(<h2>Bienvenue, {{customer_name}} !</h2>
<p>Votre compte d'hébergement est prêt. Voici vos accès :</p>
<table style="border-collapse:collapse;margin:16px 0">
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Domaine</td><td style="padding:6px 12px">{{domain}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Identifiant du panneau</td><td style="padding:6px 12px">{{email}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Mot de passe du panneau</td><td style="padding:6px 12px;font-family:monospace">{{password}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Utilisateur FTP</td><td style="padding:6px 12px;font-family:monospace">{{ftp_user}}</td></tr>
<tr><td style="padding:6px 12px;background:#F8FAFC;font-weight:600">Mot de passe FTP</td><td style="padding:6px 12px;font-family:monospace">{{ftp_password}}</td></tr>
</table>
<p>Veuillez changer votre mot de passe après votre première connexion.</p>
<p>Cordialement,<br>Votre équipe d'hébergement</p>)"},
      {"subscription_expiring", "{{panel_name}} — Votre abonnement expire bientôt",
       R"(<h2>Bonjour {{customer_name}},</h2>
<p>Votre abonnement <strong>{{subscription_name}}</strong> pour <strong>{{domain}}</strong> expire le <strong>{{expires_at}}</strong>.</p>
<p>Veuillez le renouveler à temps afin que vos sites et vos boîtes mail restent en ligne.</p>
<p>Cordialement,<br>L'équipe {{panel_name}}</p>)"},
      {"subscription_expired", "{{panel_name}} — Votre abonnement a expiré",
       R"(<h2>Bonjour {{customer_name}},</h2>
<p>Votre abonnement <strong>{{subscription_name}}</strong> pour <strong>{{domain}}</strong> a expiré.</p>
<p>Contactez-nous si vous souhaitez le réactiver.</p>
<p>Cordialement,<br>L'équipe {{panel_name}}</p>)"},
      {"subscription_suspended", "{{panel_name}} — Votre abonnement a été suspendu",
       R"(<h2>Bonjour {{customer_name}},</h2>
<p>Votre abonnement <strong>{{subscription_name}}</strong> pour <strong>{{domain}}</strong> a été suspendu.</p>
<p>Veuillez contacter notre support pour en savoir plus.</p>
<p>Cordialement,<br>L'équipe {{panel_name}}</p>)"},
      {"disk_quota_warning", "{{panel_name}} — Avertissement d'espace disque",
       R"(<h2>Bonjour {{customer_name}},</h2>
<p>Votre abonnement <strong>{{subscription_name}}</strong> utilise <strong>{{usage_percent}}%</strong> de son espace disque.</p>
<p>Supprimez les fichiers dont vous n'avez plus besoin ou choisissez une offre plus grande.</p>
<p>Cordialement,<br>L'équipe {{panel_name}}</p>)"},
      {"disk_quota_critical", "{{panel_name}} — Espace disque critique",
       R"(<h2>Bonjour {{customer_name}},</h2>
<p>Votre abonnement <strong>{{subscription_name}}</strong> utilise <strong>{{usage_percent}}%</strong> de son espace disque et a presque atteint sa limite.</p>
<p>Libérez de l'espace dès maintenant, sinon les envois de fichiers et les e-mails entrants risquent d'échouer.</p>
<p>Cordialement,<br>L'équipe {{panel_name}}</p>)"},
      {"ssl_expiring", "{{panel_name}} — Le certificat SSL expire bientôt",
       R"(<h2>Bonjour {{customer_name}},</h2>
<p>Le certificat SSL de <strong>{{domain}}</strong> expire le <strong>{{expires_at}}</strong>.</p>
<p>Vérifiez que le domaine pointe toujours vers nos serveurs afin qu'il puisse être renouvelé.</p>
<p>Cordialement,<br>L'équipe {{panel_name}}</p>)"},
      {"ssl_renewed", "{{panel_name}} — Certificat SSL renouvelé",
       R"(<h2>Certificat SSL renouvelé</h2>
<p>Le certificat SSL de <strong>{{domain}}</strong> a été renouvelé.</p>)"},
      {"backup_failed", "{{panel_name}} — Échec de la sauvegarde",
       R"(<h2>Erreur de sauvegarde</h2>
<p>La sauvegarde de <strong>{{subscription_name}}</strong> a échoué avec l'erreur <strong>{{error}}</strong>.</p>
<p>Vérifiez la destination de sauvegarde et les journaux du serveur.</p>)"},
      {"password_changed", "{{panel_name}} — Mot de passe modifié",
       R"(<h2>Bonjour {{customer_name}},</h2>
<p>Le mot de passe de votre compte vient d'être modifié.</p>
<p>Si vous n'êtes pas à l'origine de ce changement, contactez immédiatement notre support.</p>
<p>Cordialement,<br>L'équipe {{panel_name}}</p>)"},
      {"login_new_ip", "{{panel_name}} — Connexion depuis une nouvelle adresse IP",
       R"(<h2>Bonjour {{customer_name}},</h2>
<p>Une connexion à votre compte vient d'avoir lieu depuis l'adresse IP <strong>{{ip_address}}</strong>.</p>
<p>Si ce n'était pas vous, changez immédiatement votre mot de passe.</p>
<p>Cordialement,<br>L'équipe {{panel_name}}</p>)"},
      {"failed_logins", "{{panel_name}} — Plusieurs tentatives de connexion échouées",
       R"(<h2>Alerte de sécurité</h2>
<p>Plusieurs tentatives de connexion ont échoué pour <strong>{{email}}</strong> depuis l'adresse IP <strong>{{ip_address}}</strong>.</p>
<p>L'adresse est bloquée pendant la durée du verrouillage.</p>)"},
      {"server_disk_warning", "{{panel_name}} — Espace disque du serveur faible",
       R"(<h2>Alerte serveur</h2>
<p>Le disque du serveur est rempli à <strong>{{usage_percent}}%</strong>.</p>
<p>Libérez de l'espace ou agrandissez le disque.</p>)"},
      {"service_down", "{{panel_name}} — Service en panne : {{service_name}}",
       R"(<h2>Panne de service</h2>
<p>Ces services ne fonctionnent pas : <strong>{{service_name}}</strong>.</p>
<p>Veuillez vérifier le serveur.</p>)"},
  }};
  // Returning a reference to a local is valid here only because the table is static: it outlives
  // the call and stays in place until the program ends. Without that keyword the reference would
  // dangle as soon as the function returned. The string_views inside follow the same rule, as they
  // own no text and point into string literals, which also live for the whole run. A caller may
  // therefore keep the reference, a row or a single view for as long as it likes.
  return t;
}

}  // namespace hd::services::mailtpl

// The certificate of a managed server's own panel and mail host, installed by its agent.
#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/settings/settings.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/hosting.hpp"

namespace hd::handlers {

// Service picks panel, mail or both, and Mode decides which other fields matter: the three PEM
// texts are read only for "custom", while Email goes to the agent in either case.
struct serverSSLRequest {
  std::string Service;
  std::string Mode;
  std::string CertPEM;
  std::string KeyPEM;
  std::string ChainPEM;
  std::string Email;
};
HD_BINDING(serverSSLRequest, (Service, "service", "required"), (Mode, "mode", "required"), (CertPEM, "cert_pem", ""),
           (KeyPEM, "key_pem", ""), (ChainPEM, "chain_pem", ""), (Email, "email", ""))

namespace {

// The host the certificate is for: the mail host name, except for the panel, whose host
// comes from its URL (else the server's host name).
std::string serverSSLHostname(const models::Server& s, std::string_view service) {
  std::string host = s.MailHostname;
  // Only the exact value "panel" goes on to the panel rules; "both" takes the mail host name like
  // "mail" does.
  if (service != "panel") return host;
  if (!s.PanelURL.empty()) {
    std::string_view u = s.PanelURL;
    if (u.starts_with("https://")) u.remove_prefix(8);
    if (u.starts_with("http://")) u.remove_prefix(7);
    // Port and path are cut off after the scheme: "panel.test:8443/login" becomes "panel.test" at
    // the colon, and "panel.test/login" does so at the slash. If neither is found, substr keeps
    // the whole text.
    u = u.substr(0, u.find(':'));
    u = u.substr(0, u.find('/'));
    return std::string(u);
  }
  if (!s.Hostname.empty()) return s.Hostname;
  return host;
}

}  // namespace

// The agent installs first and the database is written afterwards, so a refused installation
// leaves the stored modes, certificates and keys as they were. A failure to record is logged, and
// the answer still reports the installation that took place.
void SettingsHandler::InstallServerSSL(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  serverSSLRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  auto s = db_.find<models::Server>(*id);
  if (!s) return http::Failure(c, 404, "server not found", "");
  const std::string host = serverSSLHostname(*s, req.Service);
  // Checked before the agent is looked up, since the host name is part of the request sent to it.
  if (host.empty())
    return http::Failure(c, 400, "no hostname configured",
                         "Bitte zuerst einen Mail-Hostname oder Panel-URL für diesen Server konfigurieren");
  if (!resolver_) return http::Failure(c, 502, "resolver not configured", "Agent nicht erreichbar");
  auto client = resolver_->ForServer(*id);
  if (!client) return http::Failure(c, 502, client.error().msg, "Agent nicht erreichbar");
  // Through the kinds of the agent's request: a refused value is answered 400 naming its field.
  agent::InstallServerSSLRequest base{req.Service, host, req.Mode, req.Email};
  Status st;
  if (req.Mode == "custom") {
    agent::InstallServerSSLCustomRequest custom;
    // Fills the inherited part of the custom request in one go. The base object is moved from here
    // and not used again in this branch.
    static_cast<agent::InstallServerSSLRequest&>(custom) = std::move(base);
    custom.CertPEM = req.CertPEM;
    custom.KeyPEM = req.KeyPEM;
    custom.ChainPEM = req.ChainPEM;
    st = (*client)->InstallServerSSL(c.Request().cancel, custom);
  } else {
    st = (*client)->InstallServerSSL(c.Request().cancel, base);
  }
  if (!st) return http::Failure(c, 502, st.error().msg, "SSL-Installation fehlgeschlagen");

  // "both" sets both flags. Another unknown service sets neither, which leaves sets empty and
  // skips the write.
  const bool panel = req.Service == "panel" || req.Service == "both";
  const bool mail = req.Service == "mail" || req.Service == "both";
  db::Sets sets;
  bool sealFailed = false;
  // Collects the columns for one service without writing them. The mode is always added,
  // certificate and key only for "custom", so changing to another mode leaves the stored pair in
  // place.
  auto record = [&](const char* modeCol, const char* certCol, const char* keyCol) {
    sets.emplace_back(modeCol, req.Mode);
    if (req.Mode != "custom") return;
    // An empty key is stored as empty text instead of being encrypted; a given key enters the row
    // only in its encrypted form.
    auto key = req.KeyPEM.empty() ? Result<std::string>(std::string()) : crypto::Encrypt(key_, req.KeyPEM);
    if (!key) {
      sealFailed = true;
      log::error("failed to encrypt server certificate key", {{"server_id", *id}, {"error", key.error()}});
      return;
    }
    sets.emplace_back(certCol, req.CertPEM);
    sets.emplace_back(keyCol, *key);
  };
  if (panel) record("panel_ssl_mode", "panel_ssl_cert", "panel_ssl_key");
  if (mail) record("mail_ssl_mode", "mail_ssl_cert", "mail_ssl_key");
  // All or nothing: never a new certificate beside an old or missing key.
  if (sealFailed) {
    log::error("server certificate not recorded", {{"server_id", *id}});
  } else if (!sets.empty()) {
    // With "both", the columns of panel and mail go into one update call.
    if (auto st = db_.updateFields<models::Server>(*id, sets); !st)
      log::error("server certificate not recorded", {{"server_id", *id}, {"error", st.error()}});
  }
  http::Success(c, 200, boost::json::object{{"hostname", host}, {"service", req.Service}, {"mode", req.Mode}},
                "SSL-Zertifikat installiert");
}

}  // namespace hd::handlers

// SettingsHandler: the signed-in user's own account (any role) — password change
// (POST "/api/v1/auth/change-password"), interface language (PUT "/api/v1/auth/language")
// and the browser front end's configuration (GET "/api/v1/settings/config"). They act on
// the user the token names (the impersonated user under impersonation).
//
// ChangePassword: claims, body, password policy, the user's row, then — under the
// brute-force lock of the client address — the current password: a wrong one counts one
// failure of the address (services/login_protection.hpp) and a locked address gets the
// lock's 429, so a stolen session cannot guess the password without limit. The token's
// password version is not raised: every session stays valid.
//
// The managed-server registry (servers.cpp), onboarding by install script
// (agent_install.cpp) and the servers' own certificates (server_ssl.cpp) are methods of
// the same object: administrator routes, apart from the two public install routes.
//
// One object, built at start by the wiring and shared by all requests.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/resolver.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

// The eight interface languages.
inline constexpr std::string_view kInterfaceLanguages[] = {"de", "en", "fr", "es", "nl", "tr", "pl", "it"};

class SettingsHandler {
 public:
  // `roundcubeURL`: ROUNDCUBE_URL; "/webmail" when empty.
  // `key`: the field-encryption key (agent tokens and certificate keys are stored sealed).
  SettingsHandler(db::DB db, std::string roundcubeURL, crypto::Key key = {});
  // Without a resolver the agent steps are skipped (or answered 503 where stated).
  void SetResolver(agent::ResolverPtr r) { resolver_ = std::move(r); }

  void ChangePassword(http::Context& c);
  void SetLanguage(http::Context& c);
  void GetConfig(http::Context& c);

  // Server registry.
  void ListServers(http::Context& c);
  void CreateServer(http::Context& c);
  void UpdateServer(http::Context& c);
  void DeleteServer(http::Context& c);
  void UpdateServerAgent(http::Context& c);
  void ServerSuggestions(http::Context& c);
  void ServerMetricsEndpoint(http::Context& c);
  void InstallServerSSL(http::Context& c);

  // Onboarding.
  void ProvisionServer(http::Context& c);
  void AgentInstallScript(http::Context& c);
  void AgentBinary(http::Context& c);

  // Where the agent program is read from (pushed to agents, served to new servers);
  // tests point it elsewhere.
  void setAgentBinaryPath(std::string p) { agentBinaryPath_ = std::move(p); }

 private:
  void startApplyRoles(std::uint64_t serverID, std::string_view what);

  db::DB db_;
  std::string roundcubeURL_;
  crypto::Key key_;
  agent::ResolverPtr resolver_;
  std::string agentBinaryPath_ = "/usr/bin/velmora-agent";
};

// The install script with its six values filled in one pass; each value escaped for a
// double-quoted shell word (backslash before `"`, `\`, `$` and the backquote).
struct InstallScriptValues {
  std::string name, panelURL, token, port, agentToken, roles;
};
std::string fillInstallScript(std::string_view tmpl, const InstallScriptValues& v);
std::string_view installScriptTemplate();
// "curl -sL '<url>' | sudo bash", the URL single-quoted with each `'` written `'\''`.
std::string installOneLiner(std::string_view installURL);

}  // namespace hd::handlers

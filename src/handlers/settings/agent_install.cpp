// Onboarding of a managed server: provisioning (row, tokens, install command) and the two
// public routes the new machine calls, the install script and the agent program.
#include <algorithm>
#include <array>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "handlers/settings/settings.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "http/static_files.hpp"
#include "models/hosting.hpp"

namespace hd::embedded {
// The extern is needed: a const object at namespace scope otherwise has internal linkage and could
// not be defined in another source file.
extern const std::string_view kInstallScriptTemplate;
}

namespace hd::handlers {

// Port and Roles may be left out. ProvisionServer reads 0 as port 50000 and an empty role text as
// "standalone".
struct provisionServerRequest {
  std::string Name;
  std::string Hostname;
  std::int64_t Port = 0;
  std::string Roles;
};
HD_BINDING(provisionServerRequest, (Name, "name", "required"), (Hostname, "hostname", "required"),
           (Port, "port", ""), (Roles, "roles", ""))

namespace {

// Sent with a 404, but written as a script: the one-liner pipes whatever curl receives into bash,
// and without curl's fail option that includes the body of an error answer. The operator sees the
// message and the run ends with status 1.
constexpr std::string_view kInvalidInstallTokenScript =
    "#!/bin/bash\necho 'ERROR: Invalid or expired install token.'\nexit 1\n";

// 2n lower-case hex digits from n bytes of the secure random source.
Result<std::string> generateHexToken(std::size_t n) {
  auto b = crypto::randomBytes(n);
  if (!b) return std::unexpected(b.error());
  return crypto::hexEncode(*b);
}

// Scheme and host come from the current request, so the link points to the address under which the
// caller reached the panel.
std::string installPanelBase(const http::Context& c) {
  return fmt::format("{}://{}", c.ArrivedOverTLS() ? "https" : "http", c.GetHeader("Host"));
}

// For a double-quoted shell word: the four characters the shell still interprets there.
void installAppendQuoted(std::string& out, std::string_view v) {
  // A name such as a"b$c becomes a\"b\$c. The escaping fits double quotes and no other context, so
  // a placeholder in the template has to stand between them.
  for (char ch : v) {
    if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') out.push_back('\\');
    out.push_back(ch);
  }
}

}  // namespace

std::string_view installScriptTemplate() { return embedded::kInstallScriptTemplate; }

std::string fillInstallScript(std::string_view tmpl, const InstallScriptValues& v) {
  // The slots hold pointers into v, which outlives this call. Each placeholder includes its
  // closing braces, so none is a prefix of another and their order does not matter.
  const std::array<std::pair<std::string_view, const std::string*>, 6> slots{{
      {"{{.Name}}", &v.name},
      {"{{.PanelURL}}", &v.panelURL},
      {"{{.Token}}", &v.token},
      {"{{.Port}}", &v.port},
      {"{{.AgentToken}}", &v.agentToken},
      {"{{.Roles}}", &v.roles},
  }};
  std::string out;
  out.reserve(tmpl.size() + 256);
  // One pass over the template: what a value brings in is never looked at again.
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // For P="{{.Port}}" and port 50000, the match is at 3: the three characters before it are
    // copied, the value is appended, and i moves on by the placeholder's 9 characters to 12, where
    // the closing quote remains.
    auto at = tmpl.find("{{.", i);
    if (at == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, at - i));
    i = at;
    bool matched = false;
    for (const auto& [ph, val] : slots) {
      if (tmpl.substr(i).starts_with(ph)) {
        installAppendQuoted(out, *val);
        i += ph.size();
        matched = true;
        break;
      }
    }
    // An unknown placeholder such as {{.Foo}} stays in the output as text. Copying one character
    // and stepping past it is also what keeps the loop moving; otherwise the next search would
    // find the same place again.
    if (!matched) {
      out.push_back(tmpl[i]);
      ++i;
    }
  }
  return out;
}

// The address is quoted for the shell because it contains the Host value of a request.
std::string installOneLiner(std::string_view installURL) {
  return fmt::format("curl -sL {} | sudo bash", hd::shellQuote(installURL));
}

// Creates two separate tokens of 64 hex digits: one the panel and the agent share, and one that
// identifies the machine in the install link. Nothing is stored until both exist and the first is
// encrypted, so an early failure leaves no row behind.
void SettingsHandler::ProvisionServer(http::Context& c) {
  provisionServerRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  auto agentToken = generateHexToken(32);
  // If the first token failed, its error is carried over and no second one is drawn; the check
  // below then covers both results.
  auto installToken = agentToken ? generateHexToken(32) : agentToken;
  if (!agentToken || !installToken) {
    log::error("failed to generate server tokens", {{"error", (!agentToken ? agentToken : installToken).error()}});
    return http::Failure(c, 500, "internal server error", "Token konnte nicht erzeugt werden");
  }
  // Encrypted rather than hashed, because AgentInstallScript has to put the plain token into the
  // script later.
  auto sealed = crypto::Encrypt(key_, *agentToken);
  if (!sealed) {
    log::error("failed to provision server", {{"error", sealed.error()}});
    return http::Failure(c, 500, "db error", "");
  }

  models::Server s;
  s.Name = req.Name;
  s.Hostname = req.Hostname;
  s.AgentURL = fmt::format("https://{}:{}", req.Hostname, req.Port == 0 ? 50000 : req.Port);
  s.AgentToken = std::move(*sealed);
  s.Roles = req.Roles.empty() ? "standalone" : req.Roles;
  // Only the digest is kept: the token itself is the secret part of the install link.
  s.InstallToken = crypto::sha256Hex(*installToken);
  if (auto st = db_.insert(s); !st) {
    log::error("failed to provision server", {{"error", st.error()}});
    return http::Failure(c, 500, "db error", "");
  }

  const std::string installURL = fmt::format("{}/api/v1/agent-install/{}", installPanelBase(c), *installToken);
  log::info("server provisioned", {{"server_id", s.ID}, {"name", s.Name}, {"roles", s.Roles}});
  // The install token and the link containing it have to be taken from this answer: the row holds
  // just a digest, from which they cannot be restored.
  http::Success(c, 201,
                boost::json::object{{"server_id", s.ID},
                                    {"name", s.Name},
                                    {"hostname", s.Hostname},
                                    {"agent_url", s.AgentURL},
                                    {"roles", s.Roles},
                                    {"install_url", installURL},
                                    {"one_liner", installOneLiner(installURL)},
                                    {"agent_token", *agentToken},
                                    {"install_token", *installToken}},
                "Server provisioniert — One-Liner auf dem Zielserver ausführen");
}

// Finds the server by the digest of the token in the link, fills the script for it, marks the row
// active and starts applying its roles before the script is sent.
void SettingsHandler::AgentInstallScript(http::Context& c) {
  const std::string token(c.Param("token"));
  auto s = db_.first<models::Server>(
      db::where("install_token = $1 AND install_token != ''", crypto::sha256Hex(token)).orderBy("id ASC"));
  // The digest of an empty token is itself not empty, so the token is tested separately from the
  // row.
  if (token.empty() || !s) return c.Data(404, "text/plain; charset=utf-8", std::string(kInvalidInstallTokenScript));

  auto agentToken = crypto::Decrypt(key_, s->AgentToken);
  // The install token is taken from the link, as the row cannot supply it. An agent token that
  // does not open is used as stored.
  InstallScriptValues v{s->Name, installPanelBase(c), token, "50000",
                        agentToken ? *agentToken : s->AgentToken, s->Roles};
  std::string script = fillInstallScript(installScriptTemplate(), v);

  (void)db_.updateFields<models::Server>(s->ID, {{"active", true}});
  if (resolver_) startApplyRoles(s->ID, "provision");
  c.Data(200, "text/x-shellscript; charset=utf-8", std::move(script));
}

// Accepts either of a server's two tokens. The install token is looked up by its digest; the
// stored agent tokens are decrypted and compared when that lookup finds nothing.
void SettingsHandler::AgentBinary(http::Context& c) {
  const std::string token(c.Param("token"));
  bool known = false;
  if (!token.empty()) {
    auto n = db_.count<models::Server>(db::where("install_token = $1", crypto::sha256Hex(token)));
    known = n && *n > 0;
  }
  if (!known && !token.empty()) {
    // Agent tokens are stored sealed: read them in one query and compare the opened ones.
    if (auto rows = db_.query("SELECT agent_token FROM servers WHERE agent_token != ''")) {
      for (const auto& r : *rows) {
        std::string stored = r[0].as<std::string>();
        auto open = crypto::Decrypt(key_, stored);
        // A token stored before sealing is compared as it is.
        if (crypto::constantTimeEquals(open ? *open : stored, token)) known = true;
      }
    }
  }
  // Empty and unknown tokens get the same plain 404, with no hint that a token was expected.
  if (!known) return c.Data(404, "text/plain; charset=utf-8", "404 page not found");
  http::ServeFile(c, agentBinaryPath_);
}

}  // namespace hd::handlers

// The shop routes: scan, details, modules, module switch, back-office login and removal.
// Each finds its site by the site rule and forwards the work to the site's agent.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/text.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/installer/installer_frame.hpp"
#include "handlers/prestashop/prestashop.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

// A scan names only a site, no shop: the agent gets the site's Linux user and absolute document
// root, and the shop paths come back in its answer.
struct psScanBody {
  std::uint64_t SiteID = 0;
};
HD_BINDING(psScanBody, (SiteID, "site_id", "required"))

struct psShopBody {
  // Bound without a rule, so a body that leaves "ps_path" out is accepted, and the empty text then
  // stands for the shop at the document root.
  std::string PSPath;
};
HD_BINDING(psShopBody, (PSPath, "ps_path", ""))

struct psToggleBody {
  std::uint64_t SiteID = 0;
  std::string PSPath;
  std::string ModuleName;
  // A body without "enable" leaves this false, so it asks for the module to be disabled.
  bool Enable = false;
};
HD_BINDING(psToggleBody, (SiteID, "site_id", ""), (PSPath, "ps_path", ""), (ModuleName, "module_name", ""),
           (Enable, "enable", ""))

namespace {

constexpr std::string_view kPSBadBody = "Ungültige Anfrage";


// "ps_path" of the second bind. `strict`: a body that does not bind is refused (400 with
// the binding text); otherwise it reads as empty. A path with a ".." segment or a control
// character is refused either way. nullopt once answered.
std::optional<std::string> psShopPath(http::Context& c, bool strict) {
  psShopBody body;
  if (auto st = http::bindJSON(c, body); !st) {
    if (strict) {
      http::Failure(c, 400, st.error().msg, kPSBadBody);
      return std::nullopt;
    }
    // A failed bind may have filled the field already; clearing it makes the lenient case the same
    // as a request without a path.
    body.PSPath.clear();
  }
  if (!isSafePSPath(body.PSPath)) {
    http::Failure(c, 400, "invalid ps_path", kPSBadBody);
    return std::nullopt;
  }
  return std::move(body.PSPath);
}

// A shop the route works on: its site and agent, "ps_path" as sent and the agent's address
// of the shop.
struct psShopTarget {
  // Site, agent and texts are held by value, because the routes go on using them after psOpenShop
  // has returned.
  PSSite target;
  std::string psPath;
  agent::PSDetailsRequest address;
};

// The common start of the routes on one shop: the site rule, the second bind (`strict` as
// for psShopPath), then the request's turn given away before the agent call. nullopt once
// answered.
std::optional<psShopTarget> psOpenShop(PrestaShopInstallHandler& h, http::Context& c, bool strict) {
  // The site rule comes first, so a request for a site it does not grant is answered before its
  // path is looked at. A null result means the answer is already written, and the route just
  // returns.
  auto target = h.resolveSite(c);
  if (!target) return std::nullopt;
  auto psPath = psShopPath(c, strict);
  if (!psPath) return std::nullopt;
  const auto& site = target->site;
  // The address takes its own copies of the texts. It has to be built before the return below
  // moves `target` away, since `site` is a reference into it, and `psPath` is copied because the
  // routes still need it for links and the audit entry.
  agent::PSDetailsRequest address{site.LinuxUsername, absDocRoot(site.LinuxUsername, site.DocumentRoot), *psPath};
  RequestScope::release();
  return psShopTarget{std::move(*target), std::move(*psPath), std::move(address)};
}

// A failed agent call of a shop route: logged, answered 502 with the agent's text.
void psAgentFailed(http::Context& c, std::string_view logText, std::uint64_t siteID, const Error& e,
                   std::string_view message) {
  // The site id goes to the log only; the client gets the agent's text and the route's own
  // message.
  log::error(logText, {{"site_id", siteID}, {"error", e}});
  http::Failure(c, 502, e.msg, message);
}

}  // namespace

// Unlike the routes on one shop, the scan binds once, looks its site up by the required id and
// fetches the agent in a separate step. Each of these steps writes its own answer when it fails,
// so the handler only returns.
void PrestaShopInstallHandler::Scan(http::Context& c) {
  psScanBody req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, kPSBadBody);
  auto site = findSite(c, req.SiteID);
  if (!site) return;
  auto client = siteAgent(c, *site, "Kein Agent für diese Site erreichbar");
  if (!client) return;
  // The turn is given away only after the site and its agent are found; what follows works on the
  // agent's answer and the site already loaded.
  RequestScope::release();
  auto shops = client->PSScan(c.Request().cancel,
                              {site->LinuxUsername, absDocRoot(site->LinuxUsername, site->DocumentRoot)});
  if (!shops) return psAgentFailed(c, "prestashop scan failed", site->ID, shops.error(), "Scan fehlgeschlagen");
  boost::json::array items;
  items.reserve(shops->size());
  for (std::size_t i = 0; i < shops->size(); ++i) {
    const auto& s = (*shops)[i];
    boost::json::object o;
    o.reserve(15);
    o["path"] = s.Path;
    o["ps_path"] = s.PSPath;
    o["ps_version"] = s.PSVersion;
    // A shop that reports no name is listed under the site's domain, so the entry still has a
    // label.
    o["shop_name"] = s.ShopName.empty() ? site->Domain : s.ShopName;
    o["admin_folder"] = s.AdminFolder;
    o["db_name"] = s.DBName;
    o["db_prefix"] = s.DBPrefix;
    o["theme_name"] = s.ThemeName;
    o["module_count"] = s.ModuleCount;
    o["status"] = s.Status;
    // Shops have no row id here, so one is made from the site id and the position in this scan:
    // the third shop of site 7 gets 7 * 1000 + 2 = 7002. It differs between sites as long as a
    // site has at most 1000 shops, and it can move to another shop when the next scan lists them
    // in another order. The other routes therefore name a shop by "ps_path", not by this id.
    o["id"] = site->ID * 1000 + i;
    o["site_id"] = site->ID;
    o["site_domain"] = site->Domain;
    const std::string shopURL = psShopURL(site->Domain, s.PSPath);
    o["shop_url"] = shopURL;
    // Without a known admin folder the link stays empty; otherwise it would lead to the shop
    // front.
    o["admin_url"] = s.AdminFolder.empty() ? std::string() : shopURL + "/" + s.AdminFolder;
    items.push_back(std::move(o));
  }
  http::Success(c, 200, std::move(items), "OK");
}

void PrestaShopInstallHandler::Details(http::Context& c) {
  // Not strict: a body that does not bind shows the shop at the document root, where Delete
  // refuses it.
  auto shop = psOpenShop(*this, c, false);
  if (!shop) return;
  const auto& site = shop->target.site;
  auto d = shop->target.agent->PSDetailsCall(c.Request().cancel, shop->address);
  if (!d)
    return psAgentFailed(c, "prestashop details failed", site.ID, d.error(), "Details konnten nicht geladen werden");
  const std::string shopURL = psShopURL(site.Domain, shop->psPath);
  boost::json::object o;
  o.reserve(10);
  o["version"] = d->Version;
  o["shop_name"] = d->ShopName.empty() ? site.Domain : d->ShopName;
  o["shop_url"] = shopURL;
  // The link is built from the folder when there is one, so it matches the one Scan gives. Only
  // without a folder is the agent's own address used, where Scan answers an empty text.
  o["admin_url"] = d->AdminFolder.empty() ? d->AdminURL : shopURL + "/" + d->AdminFolder;
  o["admin_folder"] = d->AdminFolder;
  o["theme_name"] = d->ThemeName;
  o["db_name"] = d->DBName;
  o["db_prefix"] = d->DBPrefix;
  // The PHP version is the one in the site's record, not something the agent read from the shop.
  o["php_version"] = site.PHPVersion;
  o["module_count"] = d->ModuleCount;
  http::Success(c, 200, std::move(o), "OK");
}

void PrestaShopInstallHandler::Modules(http::Context& c) {
  auto shop = psOpenShop(*this, c, false);
  if (!shop) return;
  auto modules = shop->target.agent->PSModulesList(c.Request().cancel, shop->address);
  if (!modules)
    return psAgentFailed(c, "prestashop module list failed", shop->target.site.ID, modules.error(),
                         "Modul-Liste konnte nicht geladen werden");
  // The agent may give no list at all, which is answered as null; a list without entries goes on
  // below and is answered as an empty array.
  if (!*modules) return http::Success(c, 200, nullptr, "OK");
  boost::json::array out;
  out.reserve((*modules)->size());
  for (const auto& m : **modules)
    out.push_back(boost::json::object{
        {"name", m.Name}, {"technical_name", m.TechnicalName}, {"version", m.Version}, {"active", m.Active}});
  http::Success(c, 200, std::move(out), "OK");
}

// This route does not use psOpenShop, because it needs more of the body than the path and runs a
// command in the shop's directory instead of sending a shop address. It keeps the same order: site
// rule, body, checks, turn given away, agent.
void PrestaShopInstallHandler::ToggleModule(http::Context& c) {
  auto target = resolveSite(c);
  if (!target) return;
  constexpr std::string_view kBadToggle = "Invalid request body";
  psToggleBody req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, kBadToggle);
  if (!isSafePSPath(req.PSPath)) return http::Failure(c, 400, "invalid ps_path", kBadToggle);
  if (req.ModuleName.empty()) return http::Failure(c, 400, "missing_module_name", "Modul-Name fehlt");
  if (!isValidPSModuleName(req.ModuleName))
    return http::Failure(c, 400, "invalid_module_name", "Ungültiger Modul-Name");

  const auto& site = target->site;
  // Built only after the path has passed its check. It is the working directory of the command,
  // which is what lets the relative "bin/console" below find this shop's console.
  const std::string dir = psShopDirectory(absDocRoot(site.LinuxUsername, site.DocumentRoot), req.PSPath);
  const std::string action = req.Enable ? "enable" : "disable";
  log::info("ps toggle via agent CLI", {{"site_id", site.ID},
                                        {"linux_username", site.LinuxUsername},
                                        {"install_dir", dir},
                                        {"action", action},
                                        {"module", req.ModuleName}});
  RequestScope::release();
  // Four separate arguments: the module name never reaches a shell.
  auto ran = target->agent->RunSiteCLI(c.Request().cancel, site.LinuxUsername, "php",
                                       {"bin/console", "prestashop:module", action, req.ModuleName}, dir, 60);
  if (!ran)
    return psAgentFailed(c, "prestashop module toggle failed", site.ID, ran.error(),
                         "Modul-Toggle konnte nicht ausgeführt werden — Agent nicht erreichbar");
  // The agent was reached and the command ran but failed, so this is answered 500 with the
  // command's output, apart from the 502 for a failed agent call.
  if (ran->ExitCode != 0) {
    // The reason shown is the error output, or the normal output when the first holds only white
    // space: "\n" on stderr and "Unknown module\n" on stdout give "Unknown module".
    std::string why(trimSpace(ran->Stderr));
    if (why.empty()) why = std::string(trimSpace(ran->Stdout));
    // Written as an envelope by hand, because this failure carries data next to its error code and
    // text.
    c.JSON(500, http::Envelope(boost::json::object{{"stdout", ran->Stdout},
                                                   {"stderr", ran->Stderr},
                                                   {"exit_code", ran->ExitCode}},
                               "cli_failed", "Modul konnte nicht umgeschaltet werden: " + why));
    return;
  }
  // "enabled" repeats what was asked for, backed by the exit code 0; the module's state is not
  // read again.
  http::Success(c, 200,
                boost::json::object{{"module", req.ModuleName}, {"enabled", req.Enable}, {"stdout", ran->Stdout}},
                "Modul " + action + "t");
}

void PrestaShopInstallHandler::AutoLogin(http::Context& c) {
  auto shop = psOpenShop(*this, c, false);
  if (!shop) return;
  const auto& site = shop->target.site;
  // The agent answers a path relative to the shop, not a whole address; the shop's public address
  // and one "/" are put in front of it below.
  auto adminPath = shop->target.agent->PSAutoLogin(c.Request().cancel, shop->address);
  if (!adminPath)
    return psAgentFailed(c, "prestashop autologin failed", site.ID, adminPath.error(),
                         "Auto-Login konnte nicht erstellt werden: " + adminPath.error().msg);
  http::Success(c, 200, boost::json::object{{"redirect_url", psShopURL(site.Domain, shop->psPath) + "/" + *adminPath}},
                "OK");
}

void PrestaShopInstallHandler::Delete(http::Context& c) {
  // A body whose "ps_path" does not bind is refused: read as empty it would remove the
  // shop at the document root.
  auto shop = psOpenShop(*this, c, true);
  if (!shop) return;
  const auto& site = shop->target.site;
  // The audit entry comes after the agent's success, so a removal that failed is logged as an
  // error but not recorded as done.
  if (auto st = shop->target.agent->PSDelete(c.Request().cancel, shop->address); !st)
    return psAgentFailed(c, "prestashop delete failed", site.ID, st.error(), "Installation konnte nicht entfernt werden");
  LogAction(db_, c, "delete", "prestashop", site.ID, site.Domain, "path=" + shop->psPath);
  http::Success(c, 200, nullptr, "PrestaShop-Installation entfernt");
}

}  // namespace hd::handlers

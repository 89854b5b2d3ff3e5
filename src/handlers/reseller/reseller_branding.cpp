/*
 * Lets a reseller read and change the branding of its panel, and picks the branding to show for a
 * signed-in user or for a host name. An update checks the fields, checks the custom domain,
 * repeats that check under a claim on the name while writing, and then leaves the web server and
 * certificate work to a background task. That task reads the domains back from the database, so it
 * must start after the write has gone through. Lookups without a matching reseller mostly fall
 * back to the panel's own name and logo.
 */
#include "agent/client.hpp"
#include "core/cancel.hpp"
#include "core/text.hpp"
#include "core/log.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/reseller/reseller.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "services/claim.hpp"
#include "services/name_ownership.hpp"
#include "services/notifier.hpp"

namespace hd::handlers {

// A missing key and an empty string look the same here, and an update writes all six fields:
// whatever a client leaves out is cleared.
struct brandingRequest {
  std::string BrandingLogoURL, BrandingPanelTitle, BrandingSupportEmail, BrandingSupportURL, BrandingPrimaryColor,
      BrandingCustomDomain;
};
HD_BINDING(brandingRequest, (BrandingLogoURL, "branding_logo_url", ""),
           (BrandingPanelTitle, "branding_panel_title", ""), (BrandingSupportEmail, "branding_support_email", ""),
           (BrandingSupportURL, "branding_support_url", ""), (BrandingPrimaryColor, "branding_primary_color", ""),
           (BrandingCustomDomain, "branding_custom_domain", ""))

namespace {

namespace bjson = boost::json;
using models::Reseller;

// Leaves out the custom domain. GetBrandingByDomain answers with this short form, while the routes
// for signed-in users add the domain through brandingResponse.
bjson::object brandingFive(const Reseller& r) {
  return bjson::object{{"branding_logo_url", r.BrandingLogoURL},
                      {"branding_panel_title", r.BrandingPanelTitle},
                      {"branding_support_email", r.BrandingSupportEmail},
                      {"branding_support_url", r.BrandingSupportURL},
                      {"branding_primary_color", r.BrandingPrimaryColor}};
}

bjson::object brandingResponse(const Reseller& r) {
  auto o = brandingFive(r);
  o["branding_custom_domain"] = r.BrandingCustomDomain;
  return o;
}

// The panel's own name and logo, or "No branding" when both are empty.
void brandingPanelFallback(http::Context& c, db::DB& db) {
  // The keys match those of brandingFive, with empty strings for what the panel has no setting for
  // here, so a client can read both answers the same way.
  auto name = services::loadPanelSetting(db, "panel_name", "");
  auto logo = services::loadPanelSetting(db, "panel_logo_url", "");
  if (name.empty() && logo.empty()) return http::Success(c, 200, nullptr, "No branding");
  http::Success(c, 200,
                bjson::object{{"branding_logo_url", logo},
                             {"branding_panel_title", name},
                             {"branding_support_email", ""},
                             {"branding_support_url", ""},
                             {"branding_primary_color", ""}},
                "OK");
}

// Whether a custom domain is taken: by another reseller, the panel host itself, or any
// site, domain, alias or zone of the panel's customers, a server's names, or another
// reseller's branding domain (with their parent names and the names below them).
Result<bool> brandingDomainTaken(db::Session& db, std::string_view domain, std::uint64_t resellerID) {
  // The name is lowered once here and the SQL below lowers its columns, so "Shop.Example" and
  // "shop.example" count as the same name.
  std::string lower(domain);
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == panelHostOf(services::loadPanelSetting(db, "panel_url", ""))) return true;
  auto held = services::heldAtOrBelowByOtherOwner(db, lower, 0, resellerID);
  // A failed lookup is passed on as an error and not as false; callers would otherwise take a name
  // for free that nobody could check.
  if (!held) return held;
  if (*held) return true;
  // "id <> $2" leaves out the reseller's own row, so saving the branding again with an unchanged
  // domain is not refused. Sites and aliases have no such exception: a name in use there is taken
  // for everyone.
  auto rows = db.query(
      "SELECT EXISTS (SELECT 1 FROM resellers WHERE lower(branding_custom_domain) = $1 AND id <> $2) OR "
      "EXISTS (SELECT 1 FROM sites WHERE lower(domain) = $1) OR "
      "EXISTS (SELECT 1 FROM domain_aliases WHERE lower(name) = $1)",
      {lower, resellerID});
  if (!rows) return std::unexpected(rows.error());
  return (*rows)[0][0].as<bool>();
}

}  // namespace

void ResellerHandler::ResellerGetBranding(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  http::Success(c, 200, brandingResponse(*r), "OK");
}

// The checks that need only the request come first, then the domain lookup, then the claimed
// write. An empty field passes its check, which is how a reseller removes a value.
void ResellerHandler::ResellerUpdateBranding(http::Context& c) {
  auto r = getResellerFromClaims(c);
  if (!r) return;
  brandingRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Invalid request");
  if (!isBrandingColor(req.BrandingPrimaryColor))
    return http::Failure(c, 400, "invalid_color", "Primary color must be a valid hex color (e.g. #00D4AA)");
  const std::string& domain = req.BrandingCustomDomain;
  // A domain with blanks around it is refused instead of trimmed, so the text that is stored and
  // handed to the web server is the text that was checked.
  if (!domain.empty() && (!isDomainValid(domain) || domain != trimASCIISpace(domain)))
    return http::Failure(c, 400, "invalid domain", "Ungültiges Domain-Format");
  // A public suffix such as "co.uk" is the parent of many unrelated owners' names and cannot
  // belong to one reseller.
  if (!domain.empty() && isPublicSuffix(domain)) return Refuse(c, kPublicSuffixDomain);
  // The addresses and the mail reach browsers, also on the public branding route.
  if (!isBrandingURL(req.BrandingLogoURL) || !isBrandingURL(req.BrandingSupportURL))
    return http::Failure(c, 400, "invalid_url", "URL must start with http://, https:// or /");
  if (!req.BrandingSupportEmail.empty() && !isValidEmailAddress(req.BrandingSupportEmail))
    return http::Failure(c, 400, "invalid_email", "Invalid support email");
  if (!domain.empty()) {
    // This first look gives a quick answer without taking the claim. It does not settle the
    // matter: another request may take the name before the write, which is why the check is
    // repeated inside the claim.
    auto taken = brandingDomainTaken(db_, domain, r->ID);
    if (!taken) {
      log::error("failed to update reseller branding", {{"error", taken.error()}, {"reseller_id", r->ID}});
      return http::Failure(c, 500, "db error", "Could not update branding");
    }
    if (*taken) return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
  }

  // The copy serves the response. The write itself names just the six branding columns, so a
  // change made to the reseller's other columns in the meantime is not overwritten.
  Reseller next = *r;
  next.BrandingLogoURL = req.BrandingLogoURL;
  next.BrandingPanelTitle = req.BrandingPanelTitle;
  next.BrandingSupportEmail = req.BrandingSupportEmail;
  next.BrandingSupportURL = req.BrandingSupportURL;
  next.BrandingPrimaryColor = req.BrandingPrimaryColor;
  next.BrandingCustomDomain = req.BrandingCustomDomain;
  // The domain is checked again and written under its name's claim, which every server
  // process and every other route claiming the name shares (services/claim.hpp).
  services::Claim claim;
  // Without a domain there is no name to claim, and the run below just performs the write.
  if (!domain.empty()) claim.name(domain);
  auto written = claim.run(db_, [&](db::Tx& tx) -> Status {
    if (!domain.empty()) {
      // The lookup goes through the transaction this time, so check and write happen together
      // while the name is claimed.
      auto taken = brandingDomainTaken(tx, domain, r->ID);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) {
        // The response is written here, inside the body. The claimAnswered error then ends the run
        // without a write and tells the code below not to answer a second time.
        http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
        return std::unexpected(services::claimAnswered());
      }
    }
    auto u = tx.updateFields<Reseller>(r->ID, {{"branding_logo_url", next.BrandingLogoURL},
                                              {"branding_panel_title", next.BrandingPanelTitle},
                                              {"branding_support_email", next.BrandingSupportEmail},
                                              {"branding_support_url", next.BrandingSupportURL},
                                              {"branding_primary_color", next.BrandingPrimaryColor},
                                              {"branding_custom_domain", next.BrandingCustomDomain}});
    if (!u) return std::unexpected(u.error());
    return ok();
  });
  if (!written) {
    if (written.error().is(services::kClaimAnswered)) return;
    log::error("failed to update reseller branding", {{"error", written.error()}, {"reseller_id", r->ID}});
    return http::Failure(c, 500, "db error", "Could not update branding");
  }
  // The lambda copies the string that domain refers to, which it must, because the request object
  // is gone when the task runs. The task also keeps a bare pointer to this handler, so the handler
  // has to outlive it.
  if (!domain.empty()) spawn_([this, domain] { setupResellerDomain(domain); });
  log::info("reseller branding updated", {{"reseller_id", r->ID}});
  LogAction(db_, c, "update_branding", "reseller", r->ID, r->Email, "");
  http::Success(c, 200, brandingResponse(next), "Branding updated");
}

// Reads the user row instead of relying on the claims for role and reseller, so a change of either
// takes effect at once.
void ResellerHandler::GetBrandingForCurrentUser(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "Authentication required");
  auto user = db_.find<models::User>(claims->UserID);
  if (!user) return http::Failure(c, 404, "user not found", "User not found");

  // A customer gets the branding of its reseller, and a reseller its own. For everyone else,
  // including a customer without a reseller, pick stays empty and the panel's branding is used.
  std::optional<db::Query> pick;
  if (user->Role == "customer" && user->ResellerID) pick = db::where("id = $1", *user->ResellerID);
  else if (user->Role == "reseller") pick = db::where("user_id = $1", user->ID);
  if (!pick) return brandingPanelFallback(c, db_);

  auto r = db_.first<Reseller>(*pick);
  if (!r) return http::Success(c, 200, nullptr, "No branding");
  // The custom domain does not count: a reseller with a domain but none of the five visible values
  // gets "No branding". The same answer is given when the reseller row cannot be loaded, not the
  // panel fallback.
  if (r->BrandingLogoURL.empty() && r->BrandingPanelTitle.empty() && r->BrandingSupportEmail.empty() &&
      r->BrandingSupportURL.empty() && r->BrandingPrimaryColor.empty())
    return http::Success(c, 200, nullptr, "No branding");
  http::Success(c, 200, brandingResponse(*r), "OK");
}

void ResellerHandler::GetBrandingByDomain(http::Context& c) {
  auto domain = c.Query("domain");
  if (domain.empty()) return http::Success(c, 200, nullptr, "No domain");
  // A suspended reseller's domain does not match and shows the panel's branding. The order by id
  // keeps the choice stable should several rows carry the same domain.
  auto r = db_.first<Reseller>(
      db::where("branding_custom_domain = $1 AND active = true", domain).orderBy("id"));
  if (!r) return brandingPanelFallback(c, db_);
  http::Success(c, 200, brandingFive(*r), "OK");
}

// Runs in the background after the request has been answered, so its failures reach nobody but the
// log. The order matters: the web server must know the name before a certificate is requested for
// it, and it is configured again afterwards to use that certificate.
void ResellerHandler::setupResellerDomain(const std::string& domain) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return;

  // The web server is given the complete list of names, separated by spaces, not just the new one:
  // the panel host first, then the domains of the active resellers, for instance "panel.example
  // a.example b.example".
  std::string hosts = panelHostOf(services::loadPanelSetting(db_, "panel_url", ""));
  if (auto rows = db_.query(
          "SELECT branding_custom_domain FROM resellers WHERE branding_custom_domain <> '' AND active = true ORDER BY id"))
    for (const auto& row : *rows) {
      // Without a panel host the list is still empty at the first domain, and the test keeps it
      // from starting with a space.
      if (!hosts.empty()) hosts += ' ';
      hosts += row[0].c_str();
    }

  // The task belongs to no request any more, so it runs with a token that is never cancelled.
  if (auto st = client->ReconfigurePanelNginx(CancelToken::none(), hosts); !st) {
    log::error("reseller domain: nginx reconfigure failed", {{"domain", domain}, {"error", st.error()}});
    return;
  }
  // The certificate needs a contact address: the SSL setting is preferred, then the
  // administrator's. With neither set the task ends here, with the name configured but no
  // certificate requested.
  std::string email = services::loadPanelSetting(db_, "ssl_default_email", "");
  if (email.empty()) email = services::loadPanelSetting(db_, "admin_email", "");
  if (email.empty()) return;

  agent::ObtainSSLRequest req;
  req.Domain = domain;
  req.Email = email;
  if (auto st = client->ObtainSSL(CancelToken::none(), req); !st) {
    log::warn("reseller domain: SSL failed (DNS may not be ready)", {{"domain", domain}, {"error", st.error()}});
    return;
  }
  log::info("reseller domain: SSL obtained", {{"domain", domain}});
  // Once more, so the panel's web server takes up the new certificate.
  (void)client->ReconfigurePanelNginx(CancelToken::none(), hosts);
}

}  // namespace hd::handlers

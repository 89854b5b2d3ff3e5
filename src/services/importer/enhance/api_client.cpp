/*
 * Reads one organisation over HTTP and builds a plan with one customer from it. AnalyzeAPI drives
 * the work: it makes a client, reads the organisation and its websites, then asks for the domains,
 * e-mails, FTP users and databases of one website after another. Each getter only builds a path;
 * items unwraps list answers, and get sends the request and turns transport, status and decoding
 * failures into an error. A failed organisation or website list ends the analysis, while failures
 * of the other calls are collected as plan warnings.
 */
#include "services/importer/enhance/api_client.hpp"

#include <fmt/format.h>

#include "agent/ops_escape.hpp"
#include "agent/wire.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/text.hpp"
#include "services/importer/enhance/analyze_ssh.hpp"
#include "services/importer/enhance/org.hpp"
#include "services/importer/plan_wire.hpp"

namespace hd::services::enhance {

// The header declares these tables with a deduced return type, so each body has to stand above the
// code that decodes the type; until then the compiler does not know what the function returns.
constexpr auto apiOrg::wireFields() {
  using namespace agent::wire;
  return fields(field("id", &apiOrg::id), field("name", &apiOrg::name), field("email", &apiOrg::email));
}
constexpr auto apiLogin::wireFields() {
  using namespace agent::wire;
  return fields(field("email", &apiLogin::email), field("name", &apiLogin::name));
}
constexpr auto apiWebsite::wireFields() {
  using namespace agent::wire;
  using R = apiWebsite;
  return fields(field("id", &R::id), field("unix_user", &R::unix_user), field("php_version", &R::php_version),
                field("kind", &R::kind));
}
constexpr auto apiDomain::wireFields() {
  using namespace agent::wire;
  return fields(field("id", &apiDomain::id), field("domain", &apiDomain::domain));
}
constexpr auto apiEmail::wireFields() {
  using namespace agent::wire;
  using R = apiEmail;
  return fields(field("id", &R::id), field("address", &R::address), field("has_mailbox", &R::has_mailbox),
                field("quota", &R::quota), field("forwarders", &R::forwarders));
}
constexpr auto apiFTPUser::wireFields() {
  using namespace agent::wire;
  return fields(field("username", &apiFTPUser::username), field("home_dir", &apiFTPUser::home_dir));
}
constexpr auto apiMySQLDB::wireFields() {
  using namespace agent::wire;
  return fields(field("id", &apiMySQLDB::id), field("name", &apiMySQLDB::name));
}

namespace {

// Every list answer: the entries under "items"; only the first page is read.
template <class T>
struct apiListResponse {
  std::vector<T> items;
  static constexpr auto wireFields() {
    using namespace agent::wire;
    return fields(field("items", &apiListResponse::items));
  }
};

std::string enhanceTrimSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

EnhanceAPIClient::EnhanceAPIClient(std::string baseURL, std::string token, std::string orgID, HTTPCallOptions opts)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), orgID_(std::move(orgID)), http_(std::move(opts)) {}

EnhanceAPIClient NewEnhanceAPIClient(const CancelToken& cancel, std::string_view baseURL, std::string_view apiToken,
                                     std::string_view orgID, const EnhanceAPIOptions& opts) {
  HTTPCallOptions call;
  call.timeout = std::chrono::seconds(30);
  call.bodyCap = kEnhanceAnswerCap;
  call.maxRedirects = 0;  // a redirect would carry the token elsewhere
  call.caBundlePEM = opts.caBundlePEM;
  // The token is part of the call options, so all requests of this client share it.
  call.cancel = cancel;
  return EnhanceAPIClient(enhanceTrimSlashes(baseURL), std::string(apiToken), std::string(orgID), std::move(call));
}

// The checks run from the outside in: transport, length, status, then JSON. A body cut off at the
// cap is therefore reported as too long whatever its status, and never reaches the decoder.
template <class T>
Status EnhanceAPIClient::get(std::string_view path, T& target) const {
  HTTPRequest req;
  req.method = "GET";
  req.url = baseURL_ + std::string(path);
  req.headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
  RequestScope::release();  // the source may take its 30 seconds
  auto resp = http_.Do(req);
  if (!resp) {
    if (resp.error().is(kHTTPBuildFailed)) return failWrap("build request", resp.error());
    return failWrap(fmt::format("Enhance API GET {}", path), resp.error());
  }
  // The cap is 16 << 20, so the text reads "answer exceeds 16777216 bytes".
  if (resp->truncated) return failf("read response: answer exceeds {} bytes", kEnhanceAnswerCap);
  switch (resp->status) {
    case 200:
      if (auto st = importer::wireReadText(resp->body, target, ""); !st)
        return failWrap(fmt::format("decode JSON from {}", path), st.error());
      return ok();
    case 401:
      return fail("Enhance API: unauthorized — check API token");
    case 403:
      return fail("Enhance API: forbidden — token may lack required permissions");
    case 404:
      return fail("Enhance API: not found — check organisation ID");
    default: {
      std::string body = resp->body;
      // Keeps a long error page from filling the message. A body of exactly 300 bytes stays whole;
      // one of 301 comes out as 303, the first 300 and the three dots.
      if (body.size() > 300) body = body.substr(0, 300) + "...";
      return failf("Enhance API HTTP {}: {}", resp->status, body);
    }
  }
}

// Decodes the wrapping object and hands on the bare vector. An answer without entries is a success
// with an empty vector, so callers have to look at the Result first to tell "nothing there" from a
// failed call.
template <class T>
Result<std::vector<T>> EnhanceAPIClient::items(const std::string& path) const {
  apiListResponse<T> list;
  if (auto st = get(path, list); !st) return std::unexpected(st.error());
  // The returned value is a member of a local, not the local itself, so without the move the whole
  // vector would be copied.
  return std::move(list.items);
}

// Every request path starts here, and GetOrg asks for this path alone. Escaping happens at each
// call; orgID_ keeps the id as it was given.
std::string EnhanceAPIClient::orgPath() const { return "/orgs/" + agent::escapePathSegment(orgID_); }

std::string EnhanceAPIClient::websitePath(std::string_view websiteID) const {
  return orgPath() + "/websites/" + agent::escapePathSegment(websiteID);
}

Result<apiOrg> EnhanceAPIClient::GetOrg() const {
  apiOrg org;
  if (auto st = get(orgPath(), org); !st) return std::unexpected(st.error());
  return org;
}

Result<std::vector<apiLogin>> EnhanceAPIClient::GetOrgLogins() const { return items<apiLogin>(orgPath() + "/members"); }

Result<std::vector<apiWebsite>> EnhanceAPIClient::GetWebsites() const {
  return items<apiWebsite>(orgPath() + "/websites?limit=500");
}

Result<std::vector<apiDomain>> EnhanceAPIClient::GetWebsiteDomains(std::string_view websiteID) const {
  return items<apiDomain>(websitePath(websiteID) + "/domains");
}

Result<std::vector<apiEmail>> EnhanceAPIClient::GetWebsiteEmails(std::string_view websiteID) const {
  return items<apiEmail>(websitePath(websiteID) + "/emails");
}

Result<std::vector<apiFTPUser>> EnhanceAPIClient::GetWebsiteFTPUsers(std::string_view websiteID) const {
  return items<apiFTPUser>(websitePath(websiteID) + "/ftp/users");
}

Result<std::vector<apiMySQLDB>> EnhanceAPIClient::GetWebsiteMySQLDBs(std::string_view websiteID) const {
  return items<apiMySQLDB>(websitePath(websiteID) + "/mysql-dbs");
}

Result<ImportPlan> AnalyzeAPI(const CancelToken& cancel, std::string_view baseURL, std::string_view apiToken,
                              std::string_view orgID, const EnhanceAPIOptions& opts) {
  auto client = NewEnhanceAPIClient(cancel, baseURL, apiToken, orgID, opts);
  ImportPlan plan;
  plan.Source = "enhance-api";
  plan.CreatedAt = hd::now();

  auto org = client.GetOrg();
  if (!org) return failWrap("get organisation", org.error());
  std::string email = org->email;
  // The organisation's own address wins, and the first member's address is the fallback. When both
  // are missing or the member call fails, the address stays empty and the analysis goes on.
  if (email.empty()) {
    auto logins = client.GetOrgLogins();
    if (!logins)
      plan.Warnings.push_back(fmt::format("could not fetch org logins: {}", logins.error().msg));
    else if (!logins->empty())
      email = logins->front().email;
  }
  // Takes the id the caller asked for rather than the one in the answer. customerFromOrg leaves
  // Email unset, so it is filled in afterwards.
  auto customer = customerFromOrg(orgID, org->name);
  customer.Email = std::move(email);

  auto websites = client.GetWebsites();
  if (!websites) return failWrap("get websites", websites.error());
  for (const auto& w : *websites) {
    // A fired token fails every later call: the analysis ends instead of warning on each.
    if (cancel.cancelled()) return fail("cancelled");
    log::info("analyzing Enhance website via API", {{"website_id", w.id}, {"php_version", w.php_version}});
    SitePlan site{.EnhanceWebsiteID = w.id, .PhpVersion = MapPHPVersion(w.php_version), .DocRoot = containerDir(w.id)};

    auto domains = client.GetWebsiteDomains(w.id);
    if (!domains)
      plan.Warnings.push_back(fmt::format("website {}: could not fetch domains: {}", w.id, domains.error().msg));
    // A failed call ends in the else branch as well. The site then gets a placeholder name and
    // stays in the plan with whatever mailboxes, FTP users and databases the next calls find.
    if (domains && !domains->empty()) {
      site.Domain = domains->front().domain;
    } else {
      // Only the first eight characters of the id are used: "0123456789ab" gives
      // "website-01234567.unknown".
      site.Domain = fmt::format("website-{}.unknown", idPrefix(w.id));
      plan.Warnings.push_back(fmt::format("website {} has no domains", w.id));
    }

    // The site has its name by now, so the warnings from here on give the domain instead of the
    // website id.
    if (auto emails = client.GetWebsiteEmails(w.id); !emails) {
      plan.Warnings.push_back(fmt::format("website {}: could not fetch emails: {}", site.Domain, emails.error().msg));
    } else {
      for (const auto& e : *emails) {
        if (e.has_mailbox) {
          // Bytes become whole MiB, rounded down but at least 1: 1073741824 gives 1024, while
          // 500000 would give 0 and is raised to 1. Zero or a negative quota becomes 512.
          std::int64_t mb = e.quota <= 0 ? 512 : std::max<std::int64_t>(e.quota / 1048576, 1);
          site.Mailboxes.push_back({.Address = e.address, .NeedsReset = true, .QuotaMB = mb, .HasMailbox = true});
        }
        // Runs whether or not the address has a mailbox, so one address can yield a mailbox and
        // several forwarders, one per target. Targets that are blank after trimming are dropped.
        for (const auto& target : e.forwarders) {
          auto dest = trimSpace(target);
          if (!dest.empty()) site.Forwarders.push_back({.Source = e.address, .Destination = std::string(dest)});
        }
      }
    }

    if (auto ftp = client.GetWebsiteFTPUsers(w.id); !ftp) {
      plan.Warnings.push_back(fmt::format("website {}: could not fetch FTP users: {}", site.Domain, ftp.error().msg));
    } else {
      // The answer has a login and a home directory but no password, hence NeedsReset.
      for (const auto& u : *ftp) site.FTPAccounts.push_back({.Login = u.username, .NeedsReset = true, .HomeDir = u.home_dir});
    }

    if (auto dbs = client.GetWebsiteMySQLDBs(w.id); !dbs) {
      plan.Warnings.push_back(fmt::format("website {}: could not fetch databases: {}", site.Domain, dbs.error().msg));
    } else {
      // The answer names no database user, so the database's name serves as the user's name too.
      for (const auto& d : *dbs) site.Databases.push_back({.Name = d.name, .User = d.name, .NeedsReset = true});
    }

    // Being non-empty is what makes executeSite produce a copy command; the command's source path
    // comes from DocRoot, not from this text.
    site.WebFilesRef = fmt::format("enhance-api://{}/websites/{}/backup", baseURL, w.id);
    customer.Sites.push_back(std::move(site));
  }
  // The token can fire during the last website's calls, after the check in the loop. Without this
  // second check a plan with warnings in place of data would be returned as a success.
  if (cancel.cancelled()) return fail("cancelled");
  // Has to be read before the move below, after which the contents of customer can no longer be
  // relied on.
  const bool noSites = customer.Sites.empty();
  plan.Customers.push_back(std::move(customer));
  if (noSites) return failf("no importable data found for organisation {}", orgID);
  return plan;
}

}  // namespace hd::services::enhance

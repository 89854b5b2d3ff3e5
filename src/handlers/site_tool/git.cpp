/*
 * Connects a site to a git repository, reports its state and log, deploys and disconnects, and
 * holds the checks for address, branch and token. A route method gets the site from the frame and
 * hands it to a worker, which resolves the agent client, makes the call and writes the answer.
 * Init and deploy are also told the route kind, because on customer routes the repository's host
 * must pass gitHostAllowed. gitRepoHost serves both: it refuses an address or yields the host to
 * test.
 */
#include "handlers/site_tool/git.hpp"

#include "agent/value_kinds.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/sites.hpp"
#include "services/http_client.hpp"

namespace hd::handlers {

struct gitInitBody {
  std::string RepoURL;
  std::string Branch;
  std::string Token;
};
HD_BINDING(gitInitBody, (RepoURL, "repo_url", "required"), (Branch, "branch", ""), (Token, "token", ""))

namespace {

// The bytes are read as unsigned on purpose: where char is signed, the UTF-8 byte 0xC3 would be
// -61 and count as a control character.
bool gitHasBlankOrControl(std::string_view s) {
  for (unsigned char ch : s)
    if (ch <= 0x20 || ch == 0x7f) return true;
  return false;
}

// ASCII only and independent of the locale. A name with other letters passes only in its "xn--"
// form.
bool gitIsHostChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
}

// A host as git and ssh take it: a name or IPv4 literal, or an IPv6 literal in brackets;
// never beginning with "-" (ssh would read it as an option) or ".".
bool gitIsHost(std::string_view host) {
  if (host.empty() || host.front() == '-' || host.front() == '.') return false;
  if (host.front() == '[') {
    // Fewer than three characters means "[" or "[]", with no address inside. Below, only the
    // characters are checked, not the grouping; a zone such as "[fe80::1%eth0]" fails at the "%".
    if (host.size() < 3 || host.back() != ']') return false;
    for (char ch : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != ':' && ch != '.') return false;
    return true;
  }
  for (char ch : host)
    if (!gitIsHostChar(ch)) return false;
  return true;
}

// user@host:path, the short form of an ssh address: its host, else nullopt.
std::optional<std::string_view> gitScpLikeHost(std::string_view url) {
  auto at = url.find('@');
  if (at == 0 || at == std::string_view::npos) return std::nullopt;
  auto user = url.substr(0, at);
  if (user.find_first_of("/:") != std::string_view::npos || user.front() == '-') return std::nullopt;
  auto rest = url.substr(at + 1);
  auto colon = rest.find(':');
  // Refuses an empty host, a missing ":" and an empty path, in that order.
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == rest.size()) return std::nullopt;
  auto host = rest.substr(0, colon);
  if (!gitIsHost(host) || host.front() == '[') return std::nullopt;
  return host;
}

// scheme://[user[:password]@]host[:port]/path: the host, else nullopt. No "?" or "#" before
// the path: curl, git's HTTP transport, ends the host there ("http://10.0.0.5?@name/r.git"
// dials 10.0.0.5), ssh takes what follows the last "@" ("ssh://git@name?@10.0.0.5/r.git").
std::optional<std::string_view> gitAuthorityHost(std::string_view rest) {
  auto authority = rest.substr(0, rest.find('/'));
  if (authority.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  // The last "@" divides, so an earlier one stays in the user part: "a@b@host" yields "host". The
  // user part includes a password, if there is one.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto user = authority.substr(0, at);
    if (user.empty() || user.front() == '-') return std::nullopt;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    // Only a port may follow the bracket: "[::1]:22" goes on, "[::1]x" is refused.
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  // Both branches above leave the ":" at the front of port, so it is dropped once here. Digits are
  // required but the range is not checked, and "host:" with nothing after it passes. An IPv6
  // address without brackets fails: "fe80::1" splits into "fe80" and "::1", and the second ":" is
  // no digit.
  if (!port.empty()) {
    port.remove_prefix(1);
    for (char ch : port)
      if (ch < '0' || ch > '9') return std::nullopt;
  }
  if (!gitIsHost(host)) return std::nullopt;
  return host;
}

// Whether a customer may have the agent fetch from `host`: the strict rule, since the
// agent resolves the name itself and the panel never sees its answer.
bool gitHostAllowed(const CancelToken& cancel, std::string_view host) {
  return !services::HostReachesNonPublic(cancel, host, {.strict = true});
}

// Logs for both route kinds, while the Composer handler logs only for administrators. The client
// gets the agent's own message beside the German text.
void gitAgentFailure(http::Context& c, const models::Site& site, std::string_view logLine, const Error& e,
                     std::string_view message) {
  log::error(logLine, {{"error", e}, {"site_id", site.ID}});
  http::Failure(c, 502, e.msg, message);
}

}  // namespace

// The result is a view into url, so the string behind it must stay alive and unchanged while the
// host is in use. Callers therefore pass a named string, not a temporary.
std::optional<std::string_view> gitRepoHost(std::string_view url) {
  if (url.empty() || url.front() == '-' || gitHasBlankOrControl(url)) return std::nullopt;
  if (agent::refuseValue(agent::kind::url, url)) return std::nullopt;
  for (std::string_view scheme : {"https://", "http://", "ssh://", "git://"})
    if (url.starts_with(scheme)) return gitAuthorityHost(url.substr(scheme.size()));
  return gitScpLikeHost(url);
}

bool isAcceptableGitRepoURL(std::string_view url) { return gitRepoHost(url).has_value(); }

bool isAcceptableGitBranch(std::string_view branch) { return agent::isGitRef(branch); }

// "user:token" passes, "a:b:c" does not. "%" is not in the set, so a token that is already
// percent-encoded is refused and gitTokenForAgent cannot encode it twice.
bool isAcceptableGitToken(std::string_view token) {
  if (std::count(token.begin(), token.end(), ':') > 1) return false;
  for (char ch : token)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
          ch == '_' || ch == '.' || ch == '~' || ch == ':' || ch == '+' || ch == '/' || ch == '='))
      return false;
  return true;
}

// "ab/cd" becomes "ab%2Fcd"; other characters are copied as they are, so the token must have
// passed isAcceptableGitToken first. The reserved size is the minimum, as each "/" adds two
// characters.
std::string gitTokenForAgent(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char ch : token) {
    if (ch == '/') out += "%2F";
    else out.push_back(ch);
  }
  return out;
}

// The number must fill the whole text: "50" gives 50, while "50x" stops early and gives 20. So do
// "0", "101", "+5", which from_chars does not accept, and a number too large for int.
int gitLogLimit(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 100) return 20;
  return n;
}

GitHandler::GitHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver)
    : frame_(std::move(db), std::move(resolver), kGitToolTexts) {}

void GitHandler::initGit(http::Context& c, const models::Site& site, bool customerRoute) {
  gitInitBody req;
  // Any binding failure gets this German text, not only a missing address; the precise reason is
  // in the error field.
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "repo_url ist erforderlich");
  // host points into req.RepoURL, so req must not be changed before the host check below.
  auto host = gitRepoHost(req.RepoURL);
  if (!host) return http::Failure(c, 400, "invalid repo_url", "Ungültige Repository-Angaben");
  if (!isAcceptableGitBranch(req.Branch)) return http::Failure(c, 400, "invalid branch", "Ungültige Repository-Angaben");
  if (!isAcceptableGitToken(req.Token)) return http::Failure(c, 400, "invalid token", "Ungültige Repository-Angaben");
  // The agent fetches from inside the managed server's network: a customer may not aim it
  // at an address of that network.
  if (customerRoute && !gitHostAllowed(c.Request().cancel, *host))
    return http::Failure(c, 400, "invalid repo_url", "Ungültige Repository-Angaben");
  auto client = frame_.agentFor(c, site);
  if (!client) return;
  // The token goes only into this request body: never stored, logged or answered.
  auto status = client->GitInit(c.Request().cancel, site.LinuxUsername, site.Domain, req.RepoURL, req.Branch,
                                gitTokenForAgent(req.Token));
  if (!status)
    return gitAgentFailure(c, site, "agent git init failed", status.error(), "Git Deploy konnte nicht eingerichtet werden");
  // The repository is already connected at this point, so a failed encoding does not turn the
  // answer into an error: it stays 200, with null as data.
  auto data = agent::wire::encode(*status);
  http::Success(c, 200, data ? std::move(*data) : boost::json::value(nullptr), "Git Deploy eingerichtet");
}

void GitHandler::getGitStatus(http::Context& c, const models::Site& site) {
  auto client = frame_.agentFor(c, site);
  if (!client) return;
  auto status = client->GitStatus(c.Request().cancel, site.LinuxUsername, site.Domain);
  if (!status)
    return gitAgentFailure(c, site, "agent git status failed", status.error(), "Git-Status konnte nicht abgefragt werden");
  // As in initGit, a status that cannot be encoded is answered as 200 with null data.
  auto data = agent::wire::encode(*status);
  http::Success(c, 200, data ? std::move(*data) : boost::json::value(nullptr), "OK");
}

void GitHandler::deleteGit(http::Context& c, const models::Site& site) {
  auto client = frame_.agentFor(c, site);
  if (!client) return;
  if (auto st = client->GitDelete(c.Request().cancel, site.LinuxUsername, site.Domain); !st)
    return gitAgentFailure(c, site, "agent git delete failed", st.error(), "Git Deploy konnte nicht entfernt werden");
  http::Success(c, 200, nullptr, "Git Deploy entfernt");
}

// An administrator's deploy is a single agent call. A customer's deploy takes two, the state and
// then the deploy, and the second is made only if the repository reported by the first passes.
void GitHandler::deployGit(http::Context& c, const models::Site& site, bool customerRoute) {
  auto client = frame_.agentFor(c, site);
  if (!client) return;
  if (customerRoute) {
    // The connect's check held then; the name may point inside by now. The repository is
    // the agent's to know (nothing of it is stored here), so its own state is asked.
    auto status = client->GitStatus(c.Request().cancel, site.LinuxUsername, site.Domain);
    // Without a state there is no host to check, so a failed status call ends the deploy, with the
    // same log line and 502 as a failed deploy.
    if (!status) return gitAgentFailure(c, site, "agent git deploy failed", status.error(), "Deployment fehlgeschlagen");
    // A status without the repository leaves nothing to judge: no deploy then.
    auto host = gitRepoHost(status->RepoURL);
    // The order matters: host is dereferenced only after it is known to be set, and the host check
    // runs only for an address that could be read.
    if (status->RepoURL.empty() || !host || !gitHostAllowed(c.Request().cancel, *host)) {
      // gitRepoHost also gives nullopt for an empty address, so emptiness is tested first;
      // otherwise an unknown repository would be reported as "invalid repo_url". If a host was
      // found, only the host check can have refused it.
      std::string_view refusal = status->RepoURL.empty() ? "repo_url unknown"
                                 : host                  ? "repo_url no longer points at a public address"
                                                         : "invalid repo_url";
      log::warn("git deploy refused", {{"site_id", site.ID}, {"reason", refusal}});
      return http::Failure(c, 409, refusal, "Deployment fehlgeschlagen");
    }
  }
  auto commit = client->GitDeploy(c.Request().cancel, site.LinuxUsername, site.Domain);
  if (!commit) return gitAgentFailure(c, site, "agent git deploy failed", commit.error(), "Deployment fehlgeschlagen");
  http::Success(c, 200, boost::json::object{{"commit", std::move(*commit)}}, "Deployment erfolgreich");
}

// A bad limit falls back to 20 and never fails the request.
void GitHandler::getGitLog(http::Context& c, const models::Site& site) {
  int limit = gitLogLimit(c.Query("limit"));
  auto client = frame_.agentFor(c, site);
  if (!client) return;
  auto commits = client->GitLog(c.Request().cancel, site.LinuxUsername, site.Domain, limit);
  if (!commits)
    return gitAgentFailure(c, site, "agent git log failed", commits.error(), "Git-Log konnte nicht gelesen werden");
  boost::json::array out;
  out.reserve(commits->size());
  // A commit that cannot be encoded is left out, so the list may be shorter than the agent's.
  for (const auto& commit : *commits)
    if (auto v = agent::wire::encode(commit)) out.push_back(std::move(*v));
  http::Success(c, 200, std::move(out), "OK");
}

// Defines the administrator and customer methods for workers that treat both alike. Init and
// deploy are written out because their workers also need the route kind. If the frame returns no
// site it has already answered, so there is no else branch.
#define HD_GIT_ROUTES(Name, worker)                                    \
  void GitHandler::Admin##Name(http::Context& c) {                      \
    if (auto site = frame_.siteForRoute(c, true)) worker(c, *site);     \
  }                                                                     \
  void GitHandler::Customer##Name(http::Context& c) {                   \
    if (auto site = frame_.siteForRoute(c, false)) worker(c, *site);    \
  }
// The false skips the public-host check, so an administrator may connect a repository on an
// internal address; the customer route passes true.
void GitHandler::AdminInitGit(http::Context& c) {
  if (auto site = frame_.siteForRoute(c, true)) initGit(c, *site, false);
}
void GitHandler::CustomerInitGit(http::Context& c) {
  if (auto site = frame_.siteForRoute(c, false)) initGit(c, *site, true);
}
HD_GIT_ROUTES(GetGitStatus, getGitStatus)
HD_GIT_ROUTES(DeleteGit, deleteGit)
void GitHandler::AdminDeployGit(http::Context& c) {
  // As with init, the route kind decides whether the repository's host is checked before the
  // deploy.
  if (auto site = frame_.siteForRoute(c, true)) deployGit(c, *site, false);
}
void GitHandler::CustomerDeployGit(http::Context& c) {
  if (auto site = frame_.siteForRoute(c, false)) deployGit(c, *site, true);
}
HD_GIT_ROUTES(GetGitLog, getGitLog)
#undef HD_GIT_ROUTES

}  // namespace hd::handlers

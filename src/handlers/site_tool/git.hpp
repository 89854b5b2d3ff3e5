// Git deployment of a site: the agent of the site's server connects the site to a
// repository, reports its state and latest commits, deploys and disconnects. The panel
// stores nothing of it; the access token travels only in the agent request. Repository
// address, branch and token are checked before they reach the agent (a local path would
// read other tenants' files, a leading dash would become a git option, a token with "@" or
// "/" would move the address's host). On the customer routes the repository's host must be
// public, by the strict rule of `services::HostReachesNonPublic` (the agent dials it with
// its own resolver), at the connect and again before every deploy, read from the agent's
// own state: a name may point inside by then. One `GitHandler`.
#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "handlers/site_tool/frame.hpp"

namespace hd::handlers {

// https://, http://, ssh://, git:// or user@host:path; no white space or control
// character; neither the whole, the user nor the host beginning with "-"; and the agent's URL
// kind (no character a shell acts on, no path beginning with "-", at most 2,048 bytes): the
// host, else nullopt.
std::optional<std::string_view> gitRepoHost(std::string_view url);
bool isAcceptableGitRepoURL(std::string_view url);
// agent::isGitRef: git's ref-name rules, not beginning with "-", and none of the characters
// a shell acts on.
bool isAcceptableGitBranch(std::string_view branch);
// An access token: empty, or letters, digits, "-_.~", the "+/=" of base64 tokens and at most
// one ":" (the "user:token" form) only (the agent writes it into the clone address).
bool isAcceptableGitToken(std::string_view token);
// The token as the clone address's user information carries it: "/" percent-encoded (it
// would end the authority), the one ":" kept as the user and password separator.
std::string gitTokenForAgent(std::string_view token);
// The "limit" query value of the log: 1 to 100 as given, anything else 20.
int gitLogLimit(std::string_view text);

class GitHandler {
 public:
  GitHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver);

  void AdminInitGit(http::Context& c);
  void AdminGetGitStatus(http::Context& c);
  void AdminDeleteGit(http::Context& c);
  void AdminDeployGit(http::Context& c);
  void AdminGetGitLog(http::Context& c);
  void CustomerInitGit(http::Context& c);
  void CustomerGetGitStatus(http::Context& c);
  void CustomerDeleteGit(http::Context& c);
  void CustomerDeployGit(http::Context& c);
  void CustomerGetGitLog(http::Context& c);

 private:
  void initGit(http::Context& c, const models::Site& site, bool customerRoute);
  void getGitStatus(http::Context& c, const models::Site& site);
  void deleteGit(http::Context& c, const models::Site& site);
  void deployGit(http::Context& c, const models::Site& site, bool customerRoute);
  void getGitLog(http::Context& c, const models::Site& site);

  SiteToolFrame frame_;
};

}  // namespace hd::handlers

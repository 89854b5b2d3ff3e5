// The Enhance analysis through the panel's REST API: one organisation, its websites and per
// website its domains, e-mail addresses, FTP users and databases, read with GET requests
// only (no password) into an Enhance plan (source "enhance-api") with one customer.
//
//   auto plan = enhance::AnalyzeAPI(cancel, "https://cp.example.com/api", token, orgID);
//   if (!plan) return answer(plan.error());  // "get organisation: Enhance API: unauthorized — …"
//
// Every request: 30 seconds, the system trust store, no redirect followed (a 3xx is an
// error), at most kEnhanceAnswerCap bytes of answer, the caller's token; ids escaped as path
// segments. The request's pooled connection is given back before each call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "services/http_client.hpp"
#include "services/importer/enhance/plan.hpp"

namespace hd::services::enhance {

// The largest answer read; a longer one fails "read response: …".
inline constexpr std::size_t kEnhanceAnswerCap = std::size_t{16} << 20;

// The JSON shapes read; keys not listed are ignored, missing ones leave the field empty.
struct apiOrg {
  std::string id, name, email;
  static constexpr auto wireFields();
};
struct apiLogin {
  std::string email, name;
  static constexpr auto wireFields();
};
struct apiWebsite {
  std::string id, unix_user, php_version, kind;
  static constexpr auto wireFields();
};
struct apiDomain {
  std::string id, domain;
  static constexpr auto wireFields();
};
struct apiEmail {
  std::string id, address;
  bool has_mailbox = false;
  std::int64_t quota = 0;  // bytes
  std::vector<std::string> forwarders;
  static constexpr auto wireFields();
};
struct apiFTPUser {
  std::string username, home_dir;
  static constexpr auto wireFields();
};
struct apiMySQLDB {
  std::string id, name;
  static constexpr auto wireFields();
};

// Test seam: the only trust store of the calls when set (PEM), instead of the system's.
struct EnhanceAPIOptions {
  std::string caBundlePEM;
};

class EnhanceAPIClient {
 public:
  const std::string& baseURL() const { return baseURL_; }

  Result<apiOrg> GetOrg() const;
  Result<std::vector<apiLogin>> GetOrgLogins() const;
  Result<std::vector<apiWebsite>> GetWebsites() const;  // the first 500
  Result<std::vector<apiDomain>> GetWebsiteDomains(std::string_view websiteID) const;
  Result<std::vector<apiEmail>> GetWebsiteEmails(std::string_view websiteID) const;
  Result<std::vector<apiFTPUser>> GetWebsiteFTPUsers(std::string_view websiteID) const;
  Result<std::vector<apiMySQLDB>> GetWebsiteMySQLDBs(std::string_view websiteID) const;

 private:
  friend EnhanceAPIClient NewEnhanceAPIClient(const CancelToken&, std::string_view, std::string_view,
                                              std::string_view, const EnhanceAPIOptions&);
  EnhanceAPIClient(std::string baseURL, std::string token, std::string orgID, HTTPCallOptions opts);

  // GET base URL + path, 200 decoded into `target`; every other answer an error text.
  template <class T>
  Status get(std::string_view path, T& target) const;
  template <class T>
  Result<std::vector<T>> items(const std::string& path) const;
  std::string orgPath() const;
  std::string websitePath(std::string_view websiteID) const;

  std::string baseURL_;  // trailing "/" removed
  std::string token_;
  std::string orgID_;
  HTTPClient http_;
};

// `baseURL` without its trailing "/" characters.
EnhanceAPIClient NewEnhanceAPIClient(const CancelToken& cancel, std::string_view baseURL, std::string_view apiToken,
                                     std::string_view orgID, const EnhanceAPIOptions& opts = {});

// The analysis of one organisation; "created_at" is now. Ends with "get organisation: …",
// "get websites: …" or "no importable data found for organisation <id>"; every other
// failed call is a warning.
Result<ImportPlan> AnalyzeAPI(const CancelToken& cancel, std::string_view baseURL, std::string_view apiToken,
                              std::string_view orgID, const EnhanceAPIOptions& opts = {});

}  // namespace hd::services::enhance

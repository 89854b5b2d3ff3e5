// What the WordPress and Joomla staging copies share: the target address a clone is given,
// its host, and the directory name of a new copy.
//
//   auto host = checkStagingTarget(c, db_, body.TargetURL, customerID);
//   if (!host) return;                                  // answered 400 / 409 / 500
//   auto dir = newStagingDirName(hd::now());            // "staging_<secs>_<16 hex digits>"
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "http/envelope.hpp"
#include "services/db_password.hpp"
#include "services/name_ownership.hpp"
#include "services/name_rules.hpp"

namespace hd::handlers {

inline std::string_view stagingWithoutScheme(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  return url;
}

// The host of a target address: a leading "https://", then "http://", taken off (both
// case-sensitive), cut before the first "/".
inline std::string stagingTargetHost(std::string_view targetURL) {
  auto rest = stagingWithoutScheme(targetURL);
  return std::string(rest.substr(0, rest.find('/')));
}

// Whether a target address is a scheme and its host only: "http://" or "https://", the
// host, at most one final "/". A path, query or fragment would reach the copy's address
// and the agent's web-server configuration as given.
inline bool isStagingTargetURL(std::string_view targetURL) {
  if (!targetURL.starts_with("https://") && !targetURL.starts_with("http://")) return false;
  auto rest = stagingWithoutScheme(targetURL);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  return !rest.empty() && rest == stagingTargetHost(targetURL);
}

// The target's host when a clone may take it, else the answer is sent: 400 "invalid
// domain" for a host that is no valid domain, 400 "invalid target_url" for an address
// beyond scheme and host, 409 "domain already in use" on the customer routes
// (`customerID` not 0) for a host another owner holds (`heldByOtherOwner`: their names and
// staging hosts, the panel's host, the servers' host names), 500 when that lookup fails.
inline std::optional<std::string> checkStagingTarget(http::Context& c, db::Session& db, std::string_view targetURL,
                                                     std::uint64_t customerID) {
  std::string host = stagingTargetHost(targetURL);
  // The host goes into a shared web server's configuration.
  if (!services::isDomainValid(host)) {
    http::Failure(c, 400, "invalid domain", "Ungültiges Domain-Format");
    return std::nullopt;
  }
  if (!isStagingTargetURL(targetURL)) {
    http::Failure(c, 400, "invalid target_url", "Die Staging-Adresse darf nur Schema und Host enthalten");
    return std::nullopt;
  }
  if (customerID != 0) {
    auto held = services::heldByOtherOwner(db, host, customerID);
    if (!held) {
      log::error("failed to check staging host", {{"error", held.error()}, {"host", host}});
      http::Failure(c, 500, held.error().msg, "Datenbankfehler");
      return std::nullopt;
    }
    if (*held) {
      http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
      return std::nullopt;
    }
  }
  return host;
}

// The directory name of a new copy: "staging_<unix seconds>_<16 random hex digits>", so
// that two copies made in the same second (by any process) never share a directory.
inline Result<std::string> newStagingDirName(TimePoint now) {
  auto suffix = services::randomHex(8);
  if (!suffix) return std::unexpected(suffix.error());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("staging_{}_{}", secs, *suffix);
}

}  // namespace hd::handlers

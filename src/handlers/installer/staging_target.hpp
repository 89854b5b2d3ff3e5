// What the WordPress and Joomla staging copies share: the target address a clone is given,
// its host, and the directory name of a new copy.
//
//   auto target = checkStagingTarget(c, db_, body.TargetURL, customerID);
//   if (!target) return;                                // answered 400 / 409 / 500
//   auto dir = newStagingDirName(hd::now());            // "staging_<secs>_<16 hex digits>"
//   services::Claim claim; claim.name(target->host);     // then under it: stagingTargetTaken again,
//                                                       // the agent's clone, the copy's row
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "db/db.hpp"
#include "handlers/common/tables.hpp"
#include "http/envelope.hpp"
#include "services/db_password.hpp"
#include "services/name_lock.hpp"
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

// Whether a target address is a host alone, or after "http://" or "https://", with at
// most one final "/". A path, query or fragment would reach the copy's address and the
// agent's web-server configuration as given.
inline bool isStagingTargetURL(std::string_view targetURL) {
  auto rest = stagingWithoutScheme(targetURL);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  return !rest.empty() && rest == stagingTargetHost(targetURL);
}

// Whether a copy may not take `host`: a live name of anyone or another copy's host, or a
// name at, below or above another owner's than `customerID`. Asked before the clone for an
// early answer and again under the host's claim, where it counts.
inline Result<bool> stagingTargetTaken(db::Session& db, std::string_view host, std::uint64_t customerID) {
  auto used = services::nameInUse(db, host);
  if (!used || *used) return used;
  return services::heldAtOrBelowByOtherOwner(db, host, customerID);
}

// A clone's target: its host, and the host's in-process lock, held until the copy's row is
// written so that a second clone onto the same host of this process waits without asking the
// database. Across processes and routes the host's claim (services/claim.hpp) decides.
struct StagingTarget {
  std::string host;
  std::unique_ptr<services::DatabaseNameLock> hold;
};

// The target when a clone may take it, else the answer is sent: 400 "invalid domain" for a
// host that is no valid domain, 400 "invalid target_url" for an address beyond scheme and
// host, 400 "domain is a public suffix" for a host that is one, 409 "domain already in use"
// for a host that is a live name of anyone (`nameInUse`: the customer's own domains too,
// whose web-server configuration a copy would take over and its removal delete) or another
// copy's host, and for a name at, below or above another owner's than `customerID`, the
// installation's customer on every route (`heldAtOrBelowByOtherOwner`), 500 when a lookup fails.
inline std::optional<StagingTarget> checkStagingTarget(http::Context& c, db::Session& db, std::string_view targetURL,
                                                       std::uint64_t customerID) {
  StagingTarget target{stagingTargetHost(targetURL), nullptr};
  const std::string& host = target.host;
  // The host goes into a shared web server's configuration.
  if (!services::isDomainValid(host)) {
    http::Failure(c, 400, "invalid domain", "Ungültiges Domain-Format");
    return std::nullopt;
  }
  if (!isStagingTargetURL(targetURL)) {
    http::Failure(c, 400, "invalid target_url", "Die Staging-Adresse darf nur Schema und Host enthalten");
    return std::nullopt;
  }
  if (services::isPublicSuffix(host)) {
    Refuse(c, kPublicSuffixDomain);
    return std::nullopt;
  }
  target.hold = std::make_unique<services::DatabaseNameLock>(services::stagingHostLockKey(host));
  if (!target.hold->held()) {
    http::Busy(c);
    return std::nullopt;
  }
  auto taken = stagingTargetTaken(db, host, customerID);
  if (!taken) {
    log::error("failed to check staging host", {{"error", taken.error()}, {"host", host}});
    http::Failure(c, 500, taken.error().msg, "Datenbankfehler");
    return std::nullopt;
  }
  if (*taken) {
    http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
    return std::nullopt;
  }
  return target;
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

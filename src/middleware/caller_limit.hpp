// The bound of one caller's requests at once, last guard of every chain but the setup's,
// right after Auth where there is one: a caller (the signed-in user, its sessions and API
// keys together, and whoever it acts as; without a sign-in its address) may have at most
// `callerRequestLimit()` requests under way, and of them at most `callerWriteLimit()` other
// than GET, HEAD and OPTIONS; one more answers at once 429 {"error": "too_many_requests"}
// with "Retry-After: 1", before its handler runs. Writes wait for names, quotas and
// connections (each wait bounded, services/claim.hpp) and hold a request worker meanwhile;
// reads may wait on the agent (file listings, disk usage, logs) and hold a worker as long.
// The bounds keep a handful of tenants' floods from holding the workers and the pool that
// everyone else's requests need: each caller's share of the workers is small and fixed, a
// reseller and all its customers together (its family, left by the authentication guard
// under kCallerFamilyKey) hold at most `callerFamilyLimit()` requests, answered the same
// way past it, and a call waiting on a managed server holds a worker only within that
// server's bound (agent/server_bound.hpp). An answer written from its file (a screenshot, a
// statistics report) keeps its place until it is written, its client leaves or the write
// time-out ends it, so one caller's answers waiting in the spool are bounded like its requests.
#pragma once
#include <cstddef>
#include <string_view>

#include "core/config.hpp"
#include "http/context.hpp"

namespace hd::middleware {

inline constexpr std::size_t kDefaultCallerWriteLimit = 6;
// A caller's share of the request workers: an eighth, at least two. A browser keeps six
// connections to a host at most, so a page never needs more.
constexpr std::size_t callerRequestShare(std::size_t workers) { return workers / 8 < 2 ? 2 : workers / 8; }
inline constexpr std::size_t kDefaultCallerRequestLimit = callerRequestShare(kDefaultHTTPWorkers);
// A reseller's family's share: a quarter of the workers, at least two.
constexpr std::size_t callerFamilyShare(std::size_t workers) { return workers / 4 < 2 ? 2 : workers / 4; }
inline constexpr std::size_t kDefaultCallerFamilyLimit = callerFamilyShare(kDefaultHTTPWorkers);
// The reseller id (std::uint64_t) of the caller's family; unset for an administrator, a
// customer of the panel's own and a caller without a sign-in.
inline constexpr std::string_view kCallerFamilyKey = "caller_family";
inline constexpr std::string_view kTooManyWrites = "Zu viele gleichzeitige Anfragen, bitte gleich erneut versuchen";

std::size_t callerWriteLimit();
// Tests and benchmarks that send many writes as one caller on purpose raise it.
void setCallerWriteLimit(std::size_t limit);
std::size_t callerRequestLimit();
// main: callerRequestShare of the request workers; tests with fewer workers set theirs.
void setCallerRequestLimit(std::size_t limit);
std::size_t callerFamilyLimit();
// main: callerFamilyShare of the request workers.
void setCallerFamilyLimit(std::size_t limit);

http::HandlerFunc CallerLimit();
// The places all callers hold now (tests: none is left behind once answers are written).
std::size_t callerRequestsHeld();

// Refusals count against the caller too. CallerLimit's 429s are tallied per second by the
// address and credential they came with, by the credential at all addresses together and by
// the address alone; once one address and credential, or one credential from any number of
// addresses, has more than twice the caller's request limit in the current second (the
// clock's), or one address more than `addressRefusalLimit()` whatever the credentials, the
// further requests of that credential (of that address) in that second are
// answered the same 429 by this guard, the first of every chain with CallerLimit, before
// authentication reads the database: a flood of refused requests costs a map lookup each,
// not the workers' time and the database's, however many keys or junk headers it rotates.
// So is, at any address, a credential CallerLimit saw within the last minute whose caller,
// all its credentials at all addresses together, has more than twice its limit.
// An address past its refusals still lets through a credential CallerLimit saw at it within
// the last minute (at most kServedEntries such credentials and addresses are kept; while they
// are all younger, a caller kept at fewer of them than another takes one of that caller's)
// whose caller, all its credentials at the address together, has not itself
// collected more than twice its limit, nor its family (a reseller and its customers, all
// their credentials at the address together) more than `familyRefusalLimit()`: a tenant
// flooding a shared (NAT) address stops only itself, its family and credentials the
// address has not used lately.
http::HandlerFunc RefusalLimit();
// The refusals one address may collect in a second: those of sixteen callers each at its
// bound (128 at the default request limit), so the users behind one NAT address, refused
// now and then, are never limited by their neighbours' ordinary bad luck.
inline constexpr std::size_t kAddressRefusalCallers = 16;
inline constexpr std::size_t kServedEntries = 16384;
std::size_t addressRefusalLimit();
// The refusals one family may collect at an address in a second and still go on past it:
// twice its limit, as a caller's, however many customers it signs in there.
std::size_t familyRefusalLimit();
// Forgets the refusals counted and the credentials noted at their addresses: tests, whose
// users' ids and addresses repeat from one test to the next (resetGuardCaches).
void resetRefusalCounts();

}  // namespace hd::middleware

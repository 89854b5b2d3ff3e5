// The bound of one caller's writes at once, in every signed-in chain right after Auth: a
// caller (the signed-in user, its sessions and API keys together) may have at most
// `callerWriteLimit()` requests other than GET, HEAD and OPTIONS under way; one more answers at once 429
// {"error": "too_many_requests"} with "Retry-After: 1", before its handler runs. Writes wait
// for names, quotas, hold tickets and connections (each wait bounded, services/claim.hpp)
// and hold a request worker and often a pooled connection meanwhile: the bound keeps one
// tenant's flood from holding the workers and the pool that everyone else's requests need.
#pragma once
#include <cstddef>
#include <string_view>

#include "http/context.hpp"

namespace hd::middleware {

inline constexpr std::size_t kDefaultCallerWriteLimit = 6;
inline constexpr std::string_view kTooManyWrites = "Zu viele gleichzeitige Anfragen, bitte gleich erneut versuchen";

std::size_t callerWriteLimit();
// Tests and benchmarks that send many writes as one caller on purpose raise it.
void setCallerWriteLimit(std::size_t limit);

http::HandlerFunc CallerWriteLimit();

}  // namespace hd::middleware

// The address a server's new host names are published under in DNS: the first active pool
// address (lowest id) of the server that begins with none of "10.", "172.", "192.168." and
// is not IPv6. Every "172." address is skipped, not only 172.16.0.0/12.
#pragma once
#include <cstdint>
#include <string>

#include "db/db.hpp"

namespace hd::handlers {

// "" for server 0, no such row or a failed read.
std::string firstPublicIPv4(db::Session& db, std::uint64_t serverID);

}  // namespace hd::handlers

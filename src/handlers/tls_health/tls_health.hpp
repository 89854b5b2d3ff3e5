// GET /admin/tls/health: every certificate-registry row, in domain order, with its expiry
// and whether the domain serves a matching certificate now. Rows whose stored expiry has
// passed are "expired" without a probe; the others are probed (services/tls_probe.hpp)
// concurrently, at most kTLSHealthParallel at a time. Nothing is written.
#pragma once
#include <cstddef>

#include "db/db.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

inline constexpr std::size_t kTLSHealthParallel = 16;

class TLSHealthHandler {
 public:
  // `port`: where the probes connect (443 in production).
  explicit TLSHealthHandler(db::DB db, unsigned short port = 443) : db_(std::move(db)), port_(port) {}
  void Health(http::Context& c);

 private:
  db::DB db_;
  unsigned short port_;
};

}  // namespace hd::handlers

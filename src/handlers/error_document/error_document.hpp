// Custom error pages: one row per page and one setting on the site's server, made by its
// agent (agent first, row second, neither undone).
//
//   list     GET /admin/error-documents, GET /error-documents ("subscription_id" filter)
//   create   POST /admin/error-documents (for the body's "customer_id"), POST /error-documents
//   delete   DELETE /admin/error-documents/:id, DELETE /error-documents/:id
//
// Customer routes see and delete only rows of the caller's customer record. Status codes:
// 403, 404, 500, 502, 503. The document path starts with "/" and holds no text that could
// leave the web-server directive it goes into. A row whose site is gone is deleted without
// an agent call.
#pragma once
#include <cstdint>
#include <optional>

#include "agent/resolver.hpp"
#include "db/db.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

struct errorDocCreateRequest;

class ErrorDocumentHandler {
 public:
  ErrorDocumentHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);

 private:
  void list(http::Context& c, std::optional<std::uint64_t> customerID);
  void createErrorDocument(http::Context& c, std::uint64_t customerID, const errorDocCreateRequest& req);
  void deleteErrorDocument(http::Context& c, std::uint64_t id, std::optional<std::uint64_t> customerID);

  db::DB db_;
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers

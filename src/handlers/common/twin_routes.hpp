// The six routes of a resource whose rows belong to customers: a list, a creation and a
// deletion of ":id", each as an administrator route (any customer's rows) and a customer
// route (the caller's own):
//
//   GET/POST /admin/<area>, DELETE /admin/<area>/:id
//   GET/POST /<area>,       DELETE /<area>/:id
//
// What the routes do is one `Area` type, complete only where twin_routes_impl.hpp
// instantiates the routes (`template class TwinRoutes<Area>;` in the area's source):
//
//   static std::optional<std::uint64_t> callerCustomer(http::Context&, db::DB&);  // nullopt: answered
//   static void adminList(http::Context&, db::DB&);
//   static void customerList(http::Context&, db::DB&);
//   static void create(http::Context&, db::DB&, const agent::ResolverPtr&, std::optional<std::uint64_t> customerID);
//   static void remove(http::Context&, db::DB&, const agent::ResolverPtr&, std::uint64_t id,
//                      std::optional<std::uint64_t> customerID);
//
// The families of areas give most of them (site_record_steps.hpp, site_name_steps.hpp).
// A handler type is the routes of its area:
//
//   struct ErrorDocumentArea;
//   using ErrorDocumentHandler = TwinRoutes<ErrorDocumentArea>;
#pragma once
#include "handlers/common/agent_handler.hpp"

namespace hd::handlers {

template <class Area>
class TwinRoutes : public AgentHandler {
 public:
  TwinRoutes(db::DB db, std::shared_ptr<agent::Resolver> resolver) : AgentHandler(std::move(db), std::move(resolver)) {}

  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);
};

}  // namespace hd::handlers

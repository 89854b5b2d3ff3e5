// The bodies of TwinRoutes, included by the one source of each area.
#pragma once
#include <optional>

#include "agent/resolver.hpp"
#include "handlers/common/twin_routes.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

template <class Area>
void TwinRoutes<Area>::AdminList(http::Context& c) {
  Area::adminList(c, db_);
}

template <class Area>
void TwinRoutes<Area>::CustomerList(http::Context& c) {
  Area::customerList(c, db_);
}

template <class Area>
void TwinRoutes<Area>::AdminCreate(http::Context& c) {
  // The nullopt customer marks the administrator's call, which is tied to no single customer.
  Area::create(c, db_, resolver_, std::nullopt);
}

template <class Area>
void TwinRoutes<Area>::CustomerCreate(http::Context& c) {
  // When callerCustomer gives nullopt it has already answered, so nothing more may be written
  // here.
  if (auto customerID = Area::callerCustomer(c, db_)) Area::create(c, db_, resolver_, *customerID);
}

template <class Area>
void TwinRoutes<Area>::AdminDelete(http::Context& c) {
  if (auto id = http::parseIDParam(c, "id")) Area::remove(c, db_, resolver_, *id, std::nullopt);
}

template <class Area>
void TwinRoutes<Area>::CustomerDelete(http::Context& c) {
  // Resolved before the id is read, so a request wrong in both gets the customer's refusal. The
  // row's id and the caller's customer id go to remove together, so the area can tie the deletion
  // to that customer.
  auto customerID = Area::callerCustomer(c, db_);
  if (!customerID) return;
  if (auto id = http::parseIDParam(c, "id")) Area::remove(c, db_, resolver_, *id, *customerID);
}

}  // namespace hd::handlers

// Which keys a JSON request body carries, for updates where an absent key keeps the stored
// value and a present one (also "" or null) replaces it. Keys match as the request binder
// matches them: exactly, else without regard to ASCII case.
#pragma once
#include <string_view>

#include <boost/json/object.hpp>

namespace hd::handlers {

// The body as an object; an empty object when it is not one (the binder refused it before).
boost::json::object customerBodyObject(std::string_view body);
bool customerBodyHas(const boost::json::object& body, std::string_view key);

}  // namespace hd::handlers

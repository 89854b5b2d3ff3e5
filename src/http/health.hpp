#pragma once
#include <string>

namespace hd::http {

// The build version, fixed at build time.
inline constexpr const char* kVersion = HOSTDECK_VERSION;

// Body of GET /health.
std::string healthBody();

}  // namespace hd::http

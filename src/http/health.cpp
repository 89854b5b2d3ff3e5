/*
 * Builds the health answer directly as JSON text, quoting only the version string.
 */
#include "http/health.hpp"

#include "core/json_text.hpp"

namespace hd::http {

std::string healthBody() {
  std::string s = R"({"data":{"status":"ok","version":)";
  json::appendQuoted(s, kVersion);
  s += R"(},"error":null,"message":"OK"})";
  return s;
}

}  // namespace hd::http

// ProxyHandler: ANY "/api/v1/ext/:extensionId/*path" hands a signed-in caller's request to
// the running extension of that id and its answer back as it arrives. GET on exactly
// "/status" is answered by the panel itself (ExtensionHandler::GetExtensionStatus).
//
// The route takes its body as a stream without a size limit (the read time-out bounds it):
// it goes upstream as it arrives, so neither direction is held whole.
// The forwarded request keeps method, query, body and the caller's headers (credentials
// and cookies included: extensions identify callers by them) minus the hop-by-hop ones;
// "X-Extension-ID" is set by the panel, "X-Forwarded-For" gets the connection's address
// appended. The path is percent-encoded again, so no decoded byte ("\r\n", "?") can change
// the request line. It goes only to the entry's own address: 127.0.0.1 and its port
// (connections reused) or its Unix socket (a connection per request); no redirect is
// followed and nothing is decoded. No answer: 502 with an empty body; a failure after the
// answer began drops the connection; a caller that leaves ends the upstream request.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace hd::extensions {
class Registry;
}

namespace hd::handlers {

class ExtensionHandler;

// The path as sent upstream: every byte outside the unreserved characters, "/" and the
// sub-delimiters ":@!$&'()*+,;=" percent-encoded; "/" when empty.
std::string encodeProxyPath(std::string_view decoded);

class ProxyHandler {
 public:
  ProxyHandler(std::shared_ptr<ExtensionHandler> ext, std::shared_ptr<extensions::Registry> registry)
      : ext_(std::move(ext)), registry_(std::move(registry)) {}

  void Proxy(http::Context& c);

 private:
  std::shared_ptr<ExtensionHandler> ext_;
  std::shared_ptr<extensions::Registry> registry_;
};

}  // namespace hd::handlers

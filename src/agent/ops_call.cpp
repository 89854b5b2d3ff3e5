#include "agent/ops_call.hpp"

namespace hd::agent::ops {

Result<ExportedDump> exportDB(const Client& cl, const CancelToken& c, std::string_view path,
                              const boost::json::value& body) {
  Request r;
  r.method = "POST";
  r.path = std::string(path);
  r.timeout = TimeoutClass::Long;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = wire::serialize(body);
  auto res = cl.send(c, std::move(r));
  if (!res) {
    if (res.error().is(kBuildFailed)) return failWrap("create request", res.error());
    return failWrap("agent export-db", res.error());
  }
  Response& resp = **res;
  auto dump = resp.readAll();  // a read failure is reported before the status is looked at
  if (!dump) return failWrap("read export-db response", dump.error());
  if (resp.status() >= 400) return failf("agent export-db HTTP {}: {}", resp.status(), *dump);
  return ExportedDump{std::move(*dump), resp.header("Content-Disposition").value_or("")};
}

}  // namespace hd::agent::ops

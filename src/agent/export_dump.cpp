/*
 * Posts a request for a dump and passes the answer's body to the caller's sink in pieces of up to
 * 64 KiB, returning the Content-Disposition header, or "" without one, instead of the data.
 */
#include "agent/export_dump.hpp"

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"
#include "agent/ops_call.hpp"
#include "agent/wire.hpp"

namespace hd::agent {

Result<std::string> exportDumpTo(const Client& cl, const CancelToken& c, std::string_view path,
                                 const boost::json::value& body, const DumpSink& sink) {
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
  if (resp.status() >= 400) return failf("agent export-db HTTP {}: {}", resp.status(), errorExcerpt(resp));
  char buf[64 * 1024];
  for (;;) {
    auto n = resp.read(buf, sizeof buf);
    if (!n) return failWrap("read export-db response", n.error());
    if (*n == 0) break;
    // The view points into `buf`, which the next read overwrites, so the sink must use or copy the
    // piece before it returns.
    if (auto st = sink(std::string_view(buf, *n)); !st) return std::unexpected(st.error());
  }
  return resp.header("Content-Disposition").value_or("");
}

}  // namespace hd::agent

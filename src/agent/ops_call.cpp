/*
 * Gathers a whole export-db answer in memory, appending each streamed chunk to one string; when
 * the transfer fails, the partial dump is dropped and only the error returns.
 */
#include "agent/ops_call.hpp"

namespace hd::agent::ops {

Result<ExportedDump> exportDB(const Client& cl, const CancelToken& c, std::string_view path,
                              const boost::json::value& body) {
  ExportedDump out;
  auto disposition = exportDumpTo(cl, c, path, body, [&](std::string_view chunk) {
    out.Dump.append(chunk);
    return ok();
  });
  if (!disposition) return std::unexpected(disposition.error());
  out.ContentDisposition = std::move(*disposition);
  return out;
}

}  // namespace hd::agent::ops

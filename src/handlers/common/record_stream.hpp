// Every row of a record table that a condition selects, answered as http::Success would
// answer db::toJSON of them in id order, but written to the client a batch at a time as the
// rows are read, each batch after the last id written (the primary key: no row is read twice
// or left out), so one list holds one batch in memory however many rows match.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/record.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

inline constexpr std::size_t kRecordStreamBatch = 1000;

// `cond` is a condition on the table's own columns, its parameters in `params`. A failed
// read before anything was written answers what `failed` answers (it is handed the error);
// after that the answer is cut off.
template <db::Record R, class Failed>
void streamRecordsByID(http::Context& c, db::DB& db, std::string_view cond, const db::Params& params,
                       const Failed& failed, std::size_t batch = kRecordStreamBatch) {
  const auto& t = R::table();
  const std::string head = fmt::format("SELECT {} FROM {} r WHERE ({})", db::selectColumns<R>("r"), t.name, cond);
  const std::string tail = fmt::format(" ORDER BY r.id LIMIT {}", batch);
  const std::string firstSQL = head + tail;
  const std::string nextSQL = head + fmt::format(" AND r.id > ${}", params.size() + 1) + tail;
  http::SuccessListStream out(c);
  std::string text;
  std::uint64_t last = 0;
  for (bool first = true;; first = false) {
    db::Params p = params;
    if (!first) p.push_back(db::toValue(last));
    auto rows = db.queryRecords<R>(first ? firstSQL : nextSQL, p);
    if (!rows) {
      if (!out.started()) return failed(rows.error());
      return out.abandon();
    }
    for (const auto& r : *rows) {
      text.clear();
      db::appendJSON(text, r);
      if (!out.item(text)) return out.abandon();
    }
    if (rows->size() < batch) break;
    last = rows->back().ID;
  }
  out.end("OK");
}

}  // namespace hd::handlers

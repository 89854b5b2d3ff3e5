/*
 * Fetches the zone list as one open GET answer and parses it in pieces of up to 16 KiB, so memory
 * does not grow with the list. `eachListedZone` reads a chunk and pushes it through the parser,
 * whose handler tracks the nesting depth, gathers one zone's fields and passes the finished zone
 * to the callback before the next one starts. Zones therefore reach the callback before the rest
 * of the answer has been checked, and a later error does not take them back. A separate
 * process-wide counter records zone changes.
 */
#include "agent/dns_zone_list.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"

namespace hd::agent {

namespace {
std::atomic<std::uint64_t> zoneChangesSeen{0};
}  // namespace

// The acquire load pairs with the increment below: a thread that sees the new count also sees what
// the counting thread wrote before it. Take the count before reading a list and compare
// afterwards.
std::uint64_t zoneChanges() { return zoneChangesSeen.load(std::memory_order_acquire); }
void noteZoneChange() { zoneChangesSeen.fetch_add(1, std::memory_order_acq_rel); }


namespace {

namespace zlist {

using boost::json::string_view;
using boost::system::error_code;

constexpr std::string_view kZoneListPath = "/api/v1/dns/zones";
// Keys longer than the longest wanted one are of no interest.
constexpr std::size_t kKeyMax = 16;
constexpr std::size_t kKindMax = 64;

// Depths: 1 the envelope, 2 its "data" list, 3 a zone; anything deeper (a zone's record
// sets) is skipped.
struct ZoneListHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  enum class Field { other, name, kind, serial };

  const std::function<void(const ListedZone&)>* fn = nullptr;
  ZoneListRead* read = nullptr;
  int depth = 0;
  bool envelopeData = false;  // the envelope's current key is "data"
  bool inList = false;
  bool inZone = false;
  bool envelope = false;  // the document is an object
  std::string key;
  bool keyTooLong = false;
  Field field = Field::other;
  std::string name, kind;
  bool nameTooLong = false;
  bool kindTooLong = false;
  std::uint32_t serial = 0;

  // Each part is checked before it grows, so this figure tops out at 255 + 64 + 16 = 335 bytes.
  void held() { read->mostHeld = std::max(read->mostHeld, name.size() + kind.size() + key.size()); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    ++depth;
    if (depth == 1) envelope = true;
    if (depth == 3 && inList) {
      inZone = true;
      name.clear();
      kind.clear();
      nameTooLong = false;
      kindTooLong = false;
      serial = 0;
      field = Field::other;
    }
    return true;
  }
  // The depth is compared before it is lowered, matching what `on_object_begin` saw after raising
  // it; lowering it first would end the zone when an object nested in it closes.
  bool on_object_end(std::size_t, error_code&) {
    if (depth == 3 && inZone) {
      inZone = false;
      // A zone without a name or with an overlong field is dropped without an error; one without a
      // kind or serial is still passed on, with "" and 0.
      if (!name.empty() && !nameTooLong && !kindTooLong) {
        // The views point into `name` and `kind`, which the next zone clears, so the callback must
        // copy what it keeps.
        ++read->zones;
        (*fn)(ListedZone{name, kind, serial});
      }
    }
    --depth;
    return true;
  }
  bool on_array_begin(error_code&) {
    ++depth;
    if (depth == 2 && envelopeData) inList = true;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    if (depth == 2) inList = false;
    --depth;
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth != 1 && !(depth == 3 && inZone)) return true;
    if (keyTooLong || key.size() + s.size() > kKeyMax) {
      keyTooLong = true;
      return true;
    }
    key.append(s.data(), s.size());
    held();
    return true;
  }
  // The parser sends the earlier pieces of a split key to `on_key_part` and the last one here:
  // "ser" at the end of one chunk and "ial" at the start of the next still match "serial".
  bool on_key(string_view s, std::size_t n, error_code& ec) {
    on_key_part(s, n, ec);
    if (depth == 1) envelopeData = !keyTooLong && key == "data";
    if (depth == 3 && inZone)
      field = keyTooLong          ? Field::other
              : key == "name"     ? Field::name
              : key == "kind"     ? Field::kind
              : key == "serial"   ? Field::serial
                                  : Field::other;
    // A member named twice counts by its last value, as a whole-document parse keeps it: the
    // halves of two names must never join into a third.
    if (depth == 3 && inZone) {
      if (field == Field::name) {
        name.clear();
        nameTooLong = false;
      } else if (field == Field::kind) {
        kind.clear();
        kindTooLong = false;
      } else if (field == Field::serial) {
        serial = 0;
      }
    }
    key.clear();
    keyTooLong = false;
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (depth != 3 || !inZone) return true;
    if (field == Field::name) {
      // An overlong value is given up whole, since its first 255 bytes would name a different
      // zone. The flag makes the pieces still to come be ignored too.
      if (nameTooLong || name.size() + s.size() > kListedNameMax) {
        nameTooLong = true;
        name.clear();
        return true;
      }
      name.append(s.data(), s.size());
    } else if (field == Field::kind) {
      if (kindTooLong || kind.size() + s.size() > kKindMax) {
        kindTooLong = true;
        kind.clear();
        return true;
      }
      kind.append(s.data(), s.size());
    }
    held();
    return true;
  }
  bool on_string(string_view s, std::size_t n, error_code& ec) { return on_string_part(s, n, ec); }
  bool on_number_part(string_view, error_code&) { return true; }
  // 2024010101 fits in 32 bits and is kept; 5000000000 and -1 become 0. Numbers with a fraction or
  // exponent go to `on_double` and leave the 0 set at the key.
  bool on_int64(std::int64_t i, string_view, error_code&) {
    if (depth == 3 && inZone && field == Field::serial) serial = i >= 0 && i <= UINT32_MAX ? std::uint32_t(i) : 0;
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    if (depth == 3 && inZone && field == Field::serial) serial = u <= UINT32_MAX ? std::uint32_t(u) : 0;
    return true;
  }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace zlist

}  // namespace

Result<ZoneListRead> eachListedZone(const Client& client, const CancelToken& cancel,
                                    const std::function<void(const ListedZone&)>& fn, std::uint64_t limit,
                                    bool untilIdle) {
  Request req;
  req.method = "GET";
  if (untilIdle) req.timeout = TimeoutClass::Idle;
  req.path = std::string(zlist::kZoneListPath);
  auto res = client.send(cancel, std::move(req));
  if (!res) {
    if (res.error().is(kBuildFailed)) return failWrap("agent: build request", res.error());
    return failWrap(fmt::format("agent: execute request GET {}", zlist::kZoneListPath), res.error());
  }
  Response& resp = **res;
  if (resp.status() < 200 || resp.status() > 299)
    return failf("agent: request GET {} returned HTTP {}: {}", zlist::kZoneListPath, resp.status(),
                 errorExcerpt(resp));

  ZoneListRead read;
  boost::json::parse_options opt;
  opt.max_depth = 64;
  boost::json::basic_parser<zlist::ZoneListHandler> parser(opt);
  parser.handler().fn = &fn;
  parser.handler().read = &read;
  // Not on the stack: the parser marks an unfinished value with its own address, and a
  // buffer ending right where the parser lies would make a value completed at the end of a
  // chunk look unfinished.
  std::vector<char> chunk(16384);
  char* const buf = chunk.data();
  for (;;) {
    auto n = resp.read(buf, chunk.size());
    if (!n) return failWrap("agent: decode response", n.error());
    const bool more = *n > 0;
    // Checked before parsing, so nothing from the chunk that crosses the limit is passed on: with
    // a limit of 20000 and two full reads, 16384 bytes are parsed and the total of 32768 ends the
    // read.
    if (more && (read.bytes += *n) > limit) return std::unexpected(answerTooLarge(static_cast<std::size_t>(limit)));
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!ec && used < *n && !parser.done()) used += parser.write_some(true, buf + used, *n - used, ec);
    // An empty read means the body is over; telling the parser so turns a half-finished document
    // into an error.
    if (!ec && !more && !parser.done()) parser.write_some(false, nullptr, 0, ec);
    if (ec) return failf("agent: decode response: {}", ec.message());
    if (!more || parser.done()) break;
  }
  if (!parser.done()) return fail("agent: decode response: unexpected EOF");
  // A whole document such as [] parses without error but has no envelope. An object without a
  // "data" list passes and yields no zones.
  if (!parser.handler().envelope) return fail("agent: decode response: not an object");
  return read;
}

}  // namespace hd::agent

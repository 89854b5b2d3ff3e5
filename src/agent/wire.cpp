/*
 * Gives values their wire text and words decoding errors, mostly by handing over to the core
 * helpers. ListText alone keeps state: its constructor calls open(), add() appends checked
 * entries, and finish() closes the text. finish() moves the text out, so it comes last and only
 * once.
 */
#include "agent/wire.hpp"

#include <cstdio>

#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "core/rfc3339.hpp"

namespace hd::agent::wire {

std::string serialize(const boost::json::value& v) { return json::toJSON(v); }

std::string encodeBase64(std::string_view raw) { return crypto::base64StdEncode(raw); }

Result<std::string> decodeBase64(std::string_view text) { return crypto::base64StdDecode(text); }

std::string formatTime(Time t) { return formatRFC3339UTC(t); }

Result<Time> parseTime(std::string_view text) { return parseRFC3339(text); }

void ListText::open() {
  text_ = "{";
  json::appendQuoted(text_, key_);
  text_ += ":[";
}

void ListText::add(std::string_view value) {
  // Counts refused and surplus entries too, so finish() can see the overrun; a maxItems of 0 sets
  // no limit.
  const std::size_t i = n_++;
  if (refused_ || (kind_.maxItems && i >= kind_.maxItems)) return;
  if (auto why = refuseValue(kind_, value)) {
    refused_ = ValueRefused{key_ + "[" + std::to_string(i) + "]", std::move(*why)};
    return;
  }
  // Any earlier entry was written, or refused_ would have returned above.
  if (i > 0) text_ += ',';
  json::appendQuoted(text_, value);
}

std::expected<CheckedText, ValueRefused> ListText::finish() && {
  // Checked before refused_, as refuseRequestValues checks a list's size before its entries.
  if (kind_.maxItems && n_ > kind_.maxItems)
    return std::unexpected(ValueRefused{key_, "more than " + std::to_string(kind_.maxItems) + " entries"});
  if (refused_) return std::unexpected(std::move(*refused_));
  text_ += "]}";
  return CheckedText(std::move(text_));
}

namespace detail {


Error typeError(const boost::json::value& v, const std::string& path, std::string_view want) {
  std::string what(json::kindName(v));
  if (v.is_number()) what += " " + wire::serialize(v);
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", what, path.empty() ? "value" : path, want));
}

std::string join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

}  // namespace detail

}  // namespace hd::agent::wire

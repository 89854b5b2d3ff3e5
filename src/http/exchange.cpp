/*
 * Holds the working parts behind the exchange interface: header lookup without regard to ASCII
 * case, a body reader over text in memory, and the default way to send a spooled answer.
 */
#include "http/exchange.hpp"

#include <algorithm>
#include <cstring>

#include "core/spooled_bytes.hpp"

namespace hd::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void ResponseWriter::sendSpooled(int status, Headers headers, SpooledBytes body) {
  if (!body.inFile()) return send(status, std::move(headers), body.takeText());
  std::string text;
  text.reserve(static_cast<std::size_t>(body.size()));
  // The whole file is read before anything is sent, so a failed read can still be answered with
  // 500.
  if (auto st = body.copyTo([&](std::string_view chunk) {
        text.append(chunk);
        return true;
      });
      !st)
    return send(500, {}, {});
  send(status, std::move(headers), std::move(text));
}

Result<std::size_t> StringBodyReader::Read(char* buf, std::size_t cap) {
  // At the end n is 0, which tells the caller the body is over. body_ is a view, so its text must
  // outlive the reader.
  std::size_t n = std::min(cap, body_.size() - pos_);
  std::memcpy(buf, body_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::optional<std::string_view> findHeader(const Headers& h, std::string_view name) {
  for (const auto& f : h)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

}  // namespace hd::http

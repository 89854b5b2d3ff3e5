/*
 * Checks the form of mail addresses and host names and returns them in ASCII.
 * personMailAddressASCII tests the local part itself and hands the rest to hostNameASCII, which
 * converts non-ASCII names through ICU and keeps ASCII ones as written. Both kinds of name must
 * then pass ldhLabels.
 */
#include "core/mail_address.hpp"

#include <unicode/uidna.h>

#include <algorithm>

namespace hd {

namespace {

bool mailAtext(char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(ch) != std::string_view::npos;
}

bool mailDotAtom(std::string_view local) {
  if (local.empty() || local.size() > kMaxMailLocalPart || local.front() == '.' || local.back() == '.') return false;
  for (std::size_t i = 0; i < local.size(); ++i) {
    if (local[i] == '.') {
      // A leading dot was refused above, so i is at least 1 here and i - 1 stays in range.
      if (local[i - 1] == '.') return false;
    } else if (!mailAtext(local[i])) {
      return false;
    }
  }
  return true;
}

bool ldhLabels(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (std::size_t start = 0;;) {
    // Without a further dot the label runs to the end of the name. A trailing dot leaves an empty
    // last label, so "example.org." is refused.
    const auto end = std::min(name.find('.', start), name.size());
    const auto label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-'))
        return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

std::optional<std::string> idnaToASCII(std::string_view host) {
  UErrorCode err = U_ZERO_ERROR;
  // Opened on the first call and kept. err tells of a failed open in that call only; later calls
  // rely on the null test.
  static const UIDNA* idna = uidna_openUTS46(
      UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
  // A code point takes up to 4 bytes in UTF-8, hence four times the 253 characters a name may
  // have.
  if (!idna || U_FAILURE(err) || host.size() > 4 * 253) return std::nullopt;
  err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(256, '\0');
  const auto n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                        static_cast<int32_t>(out.size()), &info, &err);
  // ICU reports a bad name in info.errors while err can still say success, so both are tested.
  if (U_FAILURE(err) || info.errors != 0 || n <= 0 || n > 253) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::optional<std::string> hostNameASCII(std::string_view host) {
  std::optional<std::string> out;
  if (std::all_of(host.begin(), host.end(), [](char ch) { return (ch & 0x80) == 0; })) {
    out = std::string(host);
    // An ASCII label of IDNA's own ("xn--") holds valid punycode, or it is no name at all.
    std::string lower(host);
    for (auto& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // The lowered copy serves only this test; the caller gets the name back in its own case.
    if ((lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos) && !idnaToASCII(lower)) return std::nullopt;
  } else {
    out = idnaToASCII(host);
  }
  if (!out || !ldhLabels(*out)) return std::nullopt;
  return out;
}

std::optional<std::string> personMailAddressASCII(std::string_view address) {
  const auto at = address.find('@');
  // Splits at the first @; a second one falls into the domain and is refused there.
  if (at == std::string_view::npos || !mailDotAtom(address.substr(0, at))) return std::nullopt;
  const auto domain = hostNameASCII(address.substr(at + 1));
  if (!domain) return std::nullopt;
  const auto dot = domain->rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  // An all-digit last label is refused, which also turns away dotted IPv4 addresses.
  if (std::all_of(domain->begin() + static_cast<std::ptrdiff_t>(dot) + 1, domain->end(),
                  [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::nullopt;
  std::string out(address.substr(0, at + 1));
  out += *domain;
  // Measured after conversion, because the ASCII form can be longer than the input.
  if (out.size() > kMaxMailAddress) return std::nullopt;
  return out;
}

bool isPersonMailAddress(std::string_view address) { return personMailAddressASCII(address).has_value(); }

}  // namespace hd

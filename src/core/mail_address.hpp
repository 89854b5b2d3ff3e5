// A person's mail address: the one rule of the addresses the panel's routes take for an account
// (customers, resellers, administrators, imported logins) and of what it hands on to the programs
// that write to it (a certificate authority's account, an application's administrator).
//
// The local part is an RFC 5322 dot-atom of ASCII: letters, digits and !#$%&'*+-/=?^_`{|}~,
// dots only between them ("o'brien", "max&moritz"). A local part of other than ASCII is not
// taken: certificate authorities refuse it in an account's contact and applications' own
// checks (WordPress's is_email) refuse it, so no consumer could use it.
// The domain is a host name of at least two labels, its last not all digits; an international
// one may be written in Unicode ("müller.example"): it passes when IDNA (UTS #46, the mapping
// browsers and resolvers use) gives it an ASCII form, and that form is the one handed on.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace hd {

inline constexpr std::size_t kMaxMailLocalPart = 64;
inline constexpr std::size_t kMaxMailAddress = 254;  // of the ASCII form

// Whether `address` is a person's mail address by the rule above.
bool isPersonMailAddress(std::string_view address);

// `address` with its domain in ASCII (an ASCII domain as written, a Unicode one by IDNA), or
// nullopt when it is no person's mail address.
std::optional<std::string> personMailAddressASCII(std::string_view address);

// A host name's ASCII form: one of ASCII letters, digits, "-" and "." as written, one with
// other characters mapped by IDNA (UTS #46, lower case); nullopt when IDNA refuses it or the
// result is no sequence of 1-63 character labels of letters, digits and inner hyphens.
std::optional<std::string> hostNameASCII(std::string_view host);

}  // namespace hd

// Rules for names that reach a managed server (domains, mail addresses, FTP homes), shared
// by the request handlers and the import. Digits and white space mean their ASCII forms.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/value_kinds.hpp"

namespace hd::services {

// A new site domain: trimmed, at most 253 characters, dot-separated labels of letters,
// digits and inner hyphens ending in a label of at least two letters or an internationalised
// top-level label in punycode ("xn--p1ai").
bool isDomainValid(std::string_view domain);
// Labels joined by single dots, each 1 to 63 letters, digits or hyphens, neither beginning
// nor ending with a hyphen (RFC 1123 host names; no length limit on the whole).
using agent::isHostLabelSequence;
// Mail addresses of mailboxes, forwarders and catch-alls: a local part without a dot at its
// start or end or two in a row, a domain of labels that needs no dot (the agent's rule).
inline bool isValidEmailAddress(std::string_view address) { return agent::isMailAddress(address); }

// Whether the name itself is a public suffix ("co.uk", "github.io", "uk"): a name under
// which unrelated parties register their own, which no customer may therefore hold. Read
// from the system's Public Suffix List (ICANN and private sections) through libpsl, loaded
// once; ASCII letter case and one final dot do not count ("CO.UK." is one). Names below a
// suffix ("shop.co.uk") are not. A single label is always one (the list's default rule).
bool isPublicSuffix(std::string_view name);
// The registrable domain of a name through the list's ICANN section, lower-cased without a
// final dot ("Shop.P.Example." gives "p.example"); a name that has none (a public suffix, a
// single label) gives itself in that form. Private suffixes do not cut it:
// "shop.us-east-1.amazonaws.com" gives "amazonaws.com", which a customer may hold.
std::string registrableDomain(std::string_view name);

// Whether `homeDir` lies within one of `bases` by whole path segments (empty segments
// ignored): absolute, without "." or ".." segments. Bases without a segment are ignored.
bool isFTPHomeWithin(std::string_view homeDir, const std::vector<std::string>& bases);

}  // namespace hd::services

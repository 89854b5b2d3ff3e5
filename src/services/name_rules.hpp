// Rules for names that reach a managed server (domains, mail addresses, FTP homes), shared
// by the request handlers and the import. Digits and white space mean their ASCII forms.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hd::services {

// A new site domain: trimmed, at most 253 characters, dot-separated labels of letters,
// digits and inner hyphens ending in a label of at least two letters.
bool isDomainValid(std::string_view domain);
// Labels joined by single dots, each 1 to 63 letters, digits or hyphens, neither beginning
// nor ending with a hyphen (RFC 1123 host names; no length limit on the whole).
bool isHostLabelSequence(std::string_view name);
// Mail addresses of mailboxes, forwarders and catch-alls; the domain needs no dot.
bool isValidEmailAddress(std::string_view address);

// Whether a database or database user name opens with the prefix "c<id>_" (letters in any
// case) of another customer than `customerID`: the panel names each customer's databases and
// their users so, and such a name is that customer's.
bool hasOtherCustomerPrefix(std::string_view name, std::uint64_t customerID);

// Whether `homeDir` lies within one of `bases` by whole path segments (empty segments
// ignored): absolute, without "." or ".." segments. Bases without a segment are ignored.
bool isFTPHomeWithin(std::string_view homeDir, const std::vector<std::string>& bases);

}  // namespace hd::services

// Caller texts that end up in a site's web-server configuration or its password file:
// error-page paths, protected directories, realms, htpasswd user names and passwords. They
// are checked before any agent sees them (400 "invalid path" / "invalid realm" /
// "invalid username" / "invalid password").
#pragma once
#include <cstddef>
#include <string_view>

namespace hd::handlers {

// A plain path inside the site: begins with "/", at most 255 characters of letters, digits
// and "._-/~", no "..", no "." segment and no empty one ("//"). nginx reads it literally: no variable, capture, blank, quote or
// directive syntax can reach the line it is written into, and no segment climbs out.
bool isPlainSitePath(std::string_view path);
// A directory relative to the site's document root, with or without a leading "/" (which
// names the document root, never the file system): the plain-path rule without the leading
// "/" required, and never within the customers' homes as the server places them
// ("/var/www/customers/<user>/...").
bool isPlainDocRootDir(std::string_view path);
// One line of text (valid UTF-8, no control character) without '"', "\" or "$", at most
// kMaxRealmCharacters characters: it is written as an auth_basic realm, a double-quoted
// nginx string ("Geschützter Bereich", "Members' Area").
inline constexpr std::size_t kMaxRealmCharacters = 128;
bool isSafeRealm(std::string_view realm);
// The htpasswd rule: letters, digits and "._-" only (no ":", which ends the name in the
// password file), at most 255 characters.
bool isSafeHtpasswdUser(std::string_view user);
// No control character (C0, DEL or C1), which would split or end a password-file line.
bool isSafeHtpasswdPassword(std::string_view password);

}  // namespace hd::handlers

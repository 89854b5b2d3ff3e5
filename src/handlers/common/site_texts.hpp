// Caller texts that end up in a site's web-server configuration or its password file:
// error-page paths, protected directories, realms and htpasswd user names. They are checked
// before any agent sees them (400 "invalid path" / "invalid realm" / "invalid username").
#pragma once
#include <string_view>

namespace hd::handlers {

// At most 255 characters, no "..", white space, control characters, quotes, backslash,
// ";", "{" or "}"; with `leadingSlash` it must begin with "/".
bool isSafeSitePath(std::string_view path, bool leadingSlash);
// Printable ASCII (blanks allowed) without quote or backslash, at most 128 characters.
bool isSafeRealm(std::string_view realm);
// No ":", white space or control characters.
bool isSafeHtpasswdUser(std::string_view user);

}  // namespace hd::handlers

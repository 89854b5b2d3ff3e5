// The webmail loader page: a small German page that logs the browser into Roundcube
// through Roundcube's own login form and then goes there. The page is a fixed text built
// once; the three values are escaped so that nothing in them can leave the script.
#pragma once
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

// `s` escaped for a quoted JavaScript string inside an HTML <script> element: backslash,
// both quotes, the back-tick, "<", ">", "&", "/", control characters, U+2028 and U+2029
// become escapes, so no value can end the string, the script or the page.
std::string jsStringEscape(std::string_view s);

// `s` as a double-quoted script literal that is also a valid JSON string literal.
std::string jsonScriptLiteral(std::string_view s);

// The page for a Roundcube base address (trailing "/" dropped), the mailbox address and
// the mailbox password. `nonce` is the CSP nonce of the inline script and style.
std::string renderWebmailLoaderPage(std::string_view rcBase, std::string_view user, std::string_view password,
                                    std::string_view nonce);

// Answers 200 with the page: "text/html; charset=utf-8", "Cache-Control: no-store" and a
// Content-Security-Policy that admits exactly this page's inline script and style. Fails
// (nothing written) only when the random source for the nonce fails.
Status answerWebmailLoaderPage(http::Context& c, std::string_view rcBase, std::string_view user,
                               std::string_view password);

}  // namespace hd::handlers

/*
 * Joins fixed HTML and script text with a nonce and three escaped values, and answers a request
 * with the result. In the browser the script fetches the login form, copies its token if it finds
 * one, posts the user and password, and moves to where that post led. The answering function draws
 * the nonce first, because the header and both inline elements must carry the same one. The order
 * of the pieces is part of the script's syntax, as each piece closes what the one before it
 * opened.
 */
#include "handlers/common/webmail_page.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "http/context.hpp"

namespace hd::handlers {
namespace {

// The page around its values: head, NONCE, style, NONCE, body, RCBASE, USER, PASS, rest.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"de\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Webmail wird geladen\u2026</title>\n"
    "<style nonce=\"";
constexpr std::string_view kStyle =
    "\">\n"
    "html,body{height:100%;margin:0}\n"
    "body{display:flex;flex-direction:column;align-items:center;justify-content:center;"
    "font-family:sans-serif;color:#64748B;background:#F8FAFC}\n"
    ".spinner{width:32px;height:32px;box-sizing:border-box;border:3px solid #E2E8F0;"
    "border-top-color:#0EA5E9;border-radius:50%;animation:spin .6s linear infinite;margin-bottom:16px}\n"
    "@keyframes spin{to{transform:rotate(360deg)}}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"spinner\"></div>\n"
    "<p>Webmail wird geladen\u2026</p>\n"
    "<script nonce=\"";
constexpr std::string_view kScriptStart =
    "\">\n"
    "(async function () {\n"
    "  var rcBase = '";
constexpr std::string_view kAfterBase =
    "';\n"
    "  var user = '";
// Ends without an opening quote, unlike the two pieces before it: jsonScriptLiteral brings its own
// quotes.
constexpr std::string_view kAfterUser =
    "';\n"
    "  var pass = ";
// The token is found only where value directly follows name in the input tag; without a match the
// form is posted with no token. A redirected answer decides the next address, otherwise the
// browser goes to the base. The error text is set through textContent, so it is not parsed as
// HTML.
constexpr std::string_view kTail =
    ";\n"
    "  try {\n"
    "    var page = await fetch(rcBase + '/?_task=login', {credentials: 'same-origin'});\n"
    "    var html = await page.text();\n"
    "    var m = html.match(/name=\"_token\"\\s+value=\"([^\"]+)\"/);\n"
    "    var form = new URLSearchParams();\n"
    "    form.append('_task', 'login');\n"
    "    form.append('_action', 'login');\n"
    "    form.append('_timezone', 'auto');\n"
    "    form.append('_url', '');\n"
    "    form.append('_user', user);\n"
    "    form.append('_pass', pass);\n"
    "    if (m) form.append('_token', m[1]);\n"
    "    var res = await fetch(rcBase + '/?_task=login&_action=login', {\n"
    "      method: 'POST',\n"
    "      credentials: 'same-origin',\n"
    "      headers: {'Content-Type': 'application/x-www-form-urlencoded'},\n"
    "      body: form.toString()\n"
    "    });\n"
    "    window.location.href = res.redirected ? res.url : rcBase + '/';\n"
    "  } catch (e) {\n"
    "    var p = document.createElement('p');\n"
    "    p.style.color = '#EF4444';\n"
    "    p.textContent = 'Webmail-Login fehlgeschlagen: ' + (e && e.message ? e.message : String(e));\n"
    "    document.body.replaceChildren(p);\n"
    "  }\n"
    "})();\n"
    "</script>\n"
    "</body>\n"
    "</html>\n";

void appendUnicodeEscape(std::string& out, unsigned cp) { out += fmt::format("\\u{:04x}", cp); }

}  // namespace

std::string jsStringEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\'': case '"': case '`': case '<': case '>': case '&':
        appendUnicodeEscape(out, c);
        continue;
      case '/': out += "\\/"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Line feed, carriage return and tab have already been handled above, so this takes the
    // remaining control characters.
    if (c < 0x20 || c == 0x7f) {
      appendUnicodeEscape(out, c);
      continue;
    }
    // U+2028 and U+2029 end a line inside older script parsers: E2 80 A8 / E2 80 A9.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // Skips two of the three bytes; the loop's own step passes the third. Other UTF-8 sequences,
      // and one cut off at the end, are copied byte by byte.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string jsonScriptLiteral(std::string_view s) {
  // Every escape jsStringEscape writes, the escaped solidus included, is also a JSON escape.
  return "\"" + jsStringEscape(s) + "\"";
}

// Trailing slashes go because the script appends its own: "/webmail/" leads to
// "/webmail/?_task=login", and "/" becomes empty and leads to "/?_task=login".
std::string renderWebmailLoaderPage(std::string_view rcBase, std::string_view user, std::string_view password,
                                    std::string_view nonce) {
  while (!rcBase.empty() && rcBase.back() == '/') rcBase.remove_suffix(1);
  std::string out;
  out.reserve(kHead.size() + kStyle.size() + kTail.size() + 512);
  out += kHead;
  out += nonce;
  out += kStyle;
  out += nonce;
  out += kScriptStart;
  out += jsStringEscape(rcBase);
  out += kAfterBase;
  out += jsStringEscape(user);
  out += kAfterUser;
  out += jsonScriptLiteral(password);
  out += kTail;
  return out;
}

Status answerWebmailLoaderPage(http::Context& c, std::string_view rcBase, std::string_view user,
                               std::string_view password) {
  // Drawn before the context is touched, so the caller can still answer an error. The base64
  // alphabet has no quote character, so the text fits unescaped into the attribute and the header.
  auto raw = crypto::randomBytes(16);
  if (!raw) return failWrap("generate nonce", raw.error());
  std::string nonce = crypto::base64StdEncode(*raw);
  // The global policy forbids inline scripts; this page needs exactly its own.
  c.Header("Content-Security-Policy",
           fmt::format("default-src 'none'; script-src 'nonce-{0}'; style-src 'nonce-{0}'; connect-src 'self'; "
                       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
                       nonce));
  // The page carries the mailbox password as plain script text, so no cache may keep it.
  c.Header("Cache-Control", "no-store");
  c.Data(200, "text/html; charset=utf-8", renderWebmailLoaderPage(rcBase, user, password, nonce));
  return ok();
}

}  // namespace hd::handlers

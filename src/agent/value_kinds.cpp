/*
 * Checks whether a text or number meant for an agent's request has the form its declared kind
 * allows, and gives the reason when it does not. refuseValue takes a text through the kind, empty,
 * length and NUL checks, in that order, then refuseText picks the check of that kind; refuseNumber
 * does the same for ports and file modes. valueRefusal turns a reason into an error that names the
 * field, and refusedField reads that name back. Other functions bring a value into the form its
 * kind wants: normalizedCronSchedule, crontabCommand, unitFileCommand. The checks keep no state
 * between calls; valueRefusal alone notes the field in the request scope.
 */
#include "agent/value_kinds.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/mail_address.hpp"
#include "core/request_scope.hpp"
#include "core/text.hpp"

namespace hd::agent {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and a byte of 0x80 or more
// matches none of them. The checks built on this refuse non-ASCII letters for that reason.
bool kindLetterOrDigit(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

bool kindDigit(char ch) { return ch >= '0' && ch <= '9'; }

// The six blanks of the C locale, compared directly: isspace is undefined for a negative char,
// which a UTF-8 byte can be.
bool kindSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The code point of the valid UTF-8 sequence at `i` (core's reading), stepping past it; -1
// when the bytes there are none.
long nextCodePoint(std::string_view s, std::size_t& i) {
  // A length of 0 marks bytes that are no valid sequence; `i` then stays put, so a caller has to
  // stop at -1 or it would loop on the same byte.
  const std::size_t n = utf8SequenceLength(s, i);
  if (n == 0) return -1;
  auto u = static_cast<unsigned char>(s[i]);
  // The mask keeps the data bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07 for
  // four. For "é" (C3 A9) that gives 0xC3 & 0x1f = 3, and the next byte makes it 3 << 6 | 0x29 =
  // 0xE9.
  long cp = n == 1 ? u : u & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += n;
  return cp;
}

// Valid UTF-8 whose code points are no control but those `allowed` lets through.
template <class Allowed>
bool controlFreeExcept(std::string_view s, Allowed allowed) {
  // No increment here: nextCodePoint moves `i` on by the whole sequence.
  for (std::size_t i = 0; i < s.size();) {
    // The byte where the character starts, kept because `i` is past it by the time `allowed` is
    // asked and may want to look at the neighbouring byte.
    const std::size_t at = i;
    long cp = nextCodePoint(s, i);
    if (cp < 0) return false;
    // C0, DEL, C1 and the Unicode line and paragraph separators. Code points are compared, not
    // bytes: "Å" is C3 85, and its second byte alone would look like the C1 control 0x85.
    const bool control = cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
    if (control && !allowed(cp, at)) return false;
  }
  return true;
}


// Needs a non-empty value because of front(); refuseValue returns before this for an empty one. A
// leading "-" could be read as an option by a command. ".." is refused anywhere, even within a
// name such as "a..b", since "/" is allowed here and the value may be a path.
bool isWordValue(std::string_view v) {
  if (v.front() == '-' || v.find("..") != std::string_view::npos) return false;
  return std::all_of(v.begin(), v.end(), [](char ch) {
    return kindLetterOrDigit(ch) || ch == '.' || ch == '_' || ch == '+' || ch == ',' || ch == '/' || ch == '-';
  });
}

// Needs a non-empty value, as isWordValue does. Refusing a leading "." also rules out "." and ".."
// as a whole name; "/" is not in the set, so a login cannot span directories.
bool isLoginValue(std::string_view v) {
  if (v.front() == '-' || v.front() == '.') return false;
  return std::all_of(v.begin(), v.end(), [](char ch) {
    return kindLetterOrDigit(ch) || ch == '.' || ch == '_' || ch == '@' || ch == '+' || ch == '-';
  });
}

// Labels of letters, digits, "-" and "_" (DNS owners such as "_dmarc"), the first may be "*".
bool isDNSNameValue(std::string_view v) {
  // The root itself. It has to be answered before the trailing dot is cut, which would leave
  // nothing to check.
  if (v == ".") return true;
  // One trailing dot is the absolute form of a name, so "example.com." is checked as
  // "example.com". With two dots an empty label remains and is refused.
  if (v.ends_with('.')) v.remove_suffix(1);
  // The wildcard is cut off in first place only: "*.example.com" is checked as "example.com",
  // while "a.*.com" fails on the "*" in its second label.
  if (v.starts_with("*.")) v.remove_prefix(2);
  else if (v == "*") return true;
  if (v.empty()) return false;
  for (std::size_t start = 0;;) {
    auto end = v.find('.', start);
    auto label = v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!kindLetterOrDigit(ch) && ch != '-' && ch != '_') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool isAddressWithPrefix(std::string_view v) {
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return isAddressLiteral(v);
  auto prefix = v.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 || !std::all_of(prefix.begin(), prefix.end(), kindDigit)) return false;
  auto addr = v.substr(0, slash);
  int bits = std::stoi(std::string(prefix));
  return isAddressLiteral(addr) && bits <= (addr.find(':') != std::string_view::npos ? 128 : 32);
}

// Checks the form without decoding: length a multiple of four, then the alphabet up to the first
// "=", and from there at most two "=" and nothing else. "QUI=" has its pad at 3, so 4 - 3 = 1
// passes; "====" has it at 0, and 4 is more than 2.
bool isBase64Value(std::string_view v) {
  if (v.size() % 4 != 0) return false;
  auto pad = v.find('=');
  if (pad != std::string_view::npos && (v.size() - pad > 2 || v.substr(pad).find_first_not_of('=') != std::string_view::npos))
    return false;
  return std::all_of(v.begin(), v.begin() + (pad == std::string_view::npos ? v.size() : pad),
                     [](char ch) { return kindLetterOrDigit(ch) || ch == '+' || ch == '/'; });
}

// A file of a customer's own: any name, but no control character and no ".." segment.
bool isFilePathValue(std::string_view v) {
  // ".." counts only as a whole segment: "a/../b" is refused, "a..b" is an ordinary name. The loop
  // runs while start <= size, so the part after a trailing "/" is read as an empty segment, and
  // substr stays in range.
  if (!isControlFree(v)) return false;
  for (std::size_t start = 0; start <= v.size();) {
    const auto end = std::min(v.find('/', start), v.size());
    if (v.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// https://, http://, ssh://, git:// (a scheme in any case, as URLs read it) or the scp form
// user@host:path. No blank, control or shell character anywhere; the host as a connection
// names it; neither the user nor the path beginning with "-" (git would read an option), nor
// the path with ":" (git reads "name::address" as a remote helper to run, "ext::sh" among them).
std::optional<std::string> refuseURL(std::string_view v) {
  // Done first and over the whole text, so the parts cut out below need no further look for
  // blanks, controls or shell characters.
  if (!isControlFree(v) || v.find_first_of(kShellCharacters) != std::string_view::npos ||
      v.find_first_of(" \t") != std::string_view::npos)
    return "holds a blank, control or shell character";
  std::string_view rest;
  bool scp = false;
  if (auto sep = v.find("://"); sep != std::string_view::npos) {
    std::string scheme(v.substr(0, sep));
    for (auto& ch : scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (scheme != "https" && scheme != "http" && scheme != "ssh" && scheme != "git") return "scheme not allowed";
    rest = v.substr(sep + 3);
  } else {
    // Without "://" the text has to be the scp form, which has no port: what follows the first ":"
    // is the path.
    rest = v;
    scp = true;
  }
  auto authEnd = scp ? rest.find(':') : rest.find_first_of("/?#");
  if (scp && authEnd == std::string_view::npos) return "not a URL";
  auto authority = rest.substr(0, authEnd);
  auto path = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd + 1);
  // The last "@" splits user from host, so "a@b@host" is checked against "host" and not "b@host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto user = authority.substr(0, at);
    if (user.empty() || user.front() == '-') return "user part begins with \"-\"";
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!scp) {
    // The colons inside a bracketed IPv6 address must not be taken for the port's. "[::1]:22"
    // gives the host "[::1]" and leaves ":22" in `authority`; a plain "host:22" leaves the same.
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return "host not valid";
      host = authority.substr(0, close + 1);
      authority.remove_prefix(close + 1);
    } else {
      host = authority.substr(0, authority.find(':'));
      authority.remove_prefix(host.size());
    }
    if (!authority.empty()) {  // ":port"
      // What is left has to be ":" and one to five digits. The length is tested before stoi, which
      // therefore cannot overflow; "host:" fails on its empty port and "[::1]x" on the missing
      // colon.
      auto port = authority.substr(1);
      if (!authority.starts_with(':') || port.empty() || port.size() > 5 ||
          !std::all_of(port.begin(), port.end(), kindDigit) || std::stoi(std::string(port)) < 1 ||
          std::stoi(std::string(port)) > 65535)
        return "port not valid";
    }
  }
  // The scp form hands over all of its host part. "git@[::1]:repo" was cut at the first colon,
  // inside the brackets, so its host is "[" and is refused: bracketed addresses need a scheme.
  if (!isHostName(host)) return "host not valid";
  // Looks at each path part, not just the first: "host:a/-b" is refused as "host:-b" is.
  if (path.starts_with('-') || path.find("/-") != std::string_view::npos) return "path part begins with \"-\"";
  if (scp && path.empty()) return "no path";
  // For "ext::sh" the first colon ends the host "ext", itself a valid name, and leaves ":sh" as
  // the path. This line is what stops it.
  if (scp && path.starts_with(':')) return "names a remote helper";
  return std::nullopt;
}

// Splits at each single blank, so a leading, trailing or doubled blank produces an empty name,
// which isHostName refuses. An empty list is refused for the same reason.
bool isHostListValue(std::string_view v) {
  for (std::size_t start = 0;;) {
    const auto end = std::min(v.find(' ', start), v.size());
    if (!isHostName(v.substr(start, end - start))) return false;
    if (end == v.size()) return true;
    start = end + 1;
  }
}

// Entries joined by a plain ",": the mail server's alias map reads "key value" lines, so a
// blank, line break or empty entry is never trimmed away here but refused.
std::optional<std::string> refuseMailDestination(std::string_view v) {
  for (std::size_t start = 0; start <= v.size();) {
    auto end = std::min(v.find(',', start), v.size());
    if (!isPublicMailAddress(v.substr(start, end - start)))
      return "not mail addresses on public domains joined by a plain \",\"";
    start = end + 1;
  }
  return std::nullopt;
}

// Each entry one sender pattern: an address, "@domain" or "*@domain"; the filter's map reads
// one entry per line, so no blank, control character or empty entry.
bool isSenderListValue(std::string_view v) {
  if (!isControlFree(v) || std::any_of(v.begin(), v.end(), kindSpace)) return false;
  std::size_t entries = 0;
  for (std::size_t start = 0; start <= v.size();) {
    const auto end = std::min(v.find(',', start), v.size());
    const auto entry = v.substr(start, end - start);
    const auto at = entry.rfind('@');
    // Counting here limits the number of entries as the list is read, besides the byte limit
    // refuseValue has already applied.
    if (at == std::string_view::npos || ++entries > kMaxSenderListEntries) return false;
    // "@b" and "*@b" name a domain, anything else a whole address: a ";" or "，" inside an
    // entry is no separator the panel checked around.
    const auto local = entry.substr(0, at);
    // The domain must be a label sequence in all three forms. The local part may be empty or "*";
    // otherwise the entire entry has to be a mail address. In "a@b@c" the last "@" leaves "a@b" as
    // local part, and isMailAddress refuses the inner "@". A single-label domain is enough here,
    // unlike in isPublicMailAddress.
    if (!isHostLabelSequence(entry.substr(at + 1)) || !(local.empty() || local == "*" || isMailAddress(entry)))
      return false;
    start = end + 1;
  }
  return true;
}

// A unit file reads "%" as a specifier, a trailing "\" as a continuation, and a leading
// "@-:+!" (after blanks) as an executable prefix: "+" and "!" run it with full privileges,
// outside the site's user.
bool isAppCommandValue(std::string_view v) {
  // The first character after blanks is tested, since the prefix is read after them. Below, the
  // loop steps over a "%" and its partner together, so percents must come in pairs: "50%%" passes,
  // "50%" fails at the end of the text, and "%%%" fails on its third. unitFileCommand produces
  // that doubled form.
  const auto first = v.find_first_not_of(" \t");
  if (first != std::string_view::npos && std::string_view("@-:+!").find(v[first]) != std::string_view::npos)
    return false;
  if (!isControlFree(v) || v.ends_with('\\')) return false;
  // Written as the unit file reads it: every "%" of the command doubled.
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == '%' && (i + 1 == v.size() || v[++i] != '%')) return false;
  return true;
}

// Where cron cuts a crontab command: the first "%" no backslash right before it escapes
// (a backslash escapes only the "%" after it and stays before any other character).
template <class OnPercent>
void eachCronPercent(std::string_view command, OnPercent onPercent) {
  // Calls `onPercent` for each unescaped "%", in rising order. A backslash uses up whatever
  // character follows, another backslash included: with one backslash before a "%" the percent is
  // skipped, with two the second is consumed and the percent is reported.
  bool escaped = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char ch = command[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (ch == '\\') escaped = true;
    else if (ch == '%') onPercent(i);
  }
}

// Each kind but None, kept by hand. A new enumerator has to be added here, to refuseText and to
// valueKindName; nothing ties this list to the enum, so a kind forgotten here would just be absent
// from allValueKinds().
constexpr std::array kAllKinds = {
    ValueKind::Word,        ValueKind::Login,        ValueKind::DNSName,     ValueKind::Host,        ValueKind::HostList,
    ValueKind::Address,     ValueKind::Port,         ValueKind::FileMode,    ValueKind::URL,
    ValueKind::Secret,      ValueKind::Base64,       ValueKind::Line,        ValueKind::Text,
    ValueKind::Content,     ValueKind::Path,         ValueKind::RelPath,     ValueKind::FilePath,
    ValueKind::CronSchedule, ValueKind::CronCommand, ValueKind::MailAddress, ValueKind::MailDestination,
    ValueKind::GitRef,      ValueKind::SieveScript, ValueKind::ConfigText,  ValueKind::MailPassword,
    ValueKind::ConfigSecret, ValueKind::AppCommand, ValueKind::SenderList, ValueKind::PersonAddress,
};

// Why a value of a text kind does not fit, once its length fits.
std::optional<std::string> refuseText(ValueKind k, std::string_view v) {
  auto unless = [](bool fits, std::string_view why) -> std::optional<std::string> {
    if (fits) return std::nullopt;
    return std::string(why);
  };
  // No default label, so a compiler that warns about unhandled enumerators can point out a new
  // kind. At run time such a kind leaves the switch and is refused at the end.
  switch (k) {
    case ValueKind::Word: return unless(isWordValue(v), "not a word of letters, digits and \"._+,/-\"");
    case ValueKind::Login: return unless(isLoginValue(v), "not a login of letters, digits and \"._@+-\"");
    case ValueKind::DNSName: return unless(isDNSNameValue(v), "not a DNS name");
    case ValueKind::Host: return unless(isHostName(v), "not a host name or address");
    case ValueKind::HostList: return unless(isHostListValue(v), "not host names separated by single blanks");
    case ValueKind::Address: return unless(isAddressWithPrefix(v), "not an IP address");
    case ValueKind::URL: return refuseURL(v);
    case ValueKind::Secret:
    case ValueKind::Line: return unless(isControlFree(v), "holds a control character or invalid UTF-8");
    case ValueKind::Base64: return unless(isBase64Value(v), "not Base64");
    case ValueKind::Text:
      return unless(controlFreeExcept(v,
                                      [&](long cp, std::size_t at) {
                                        // "\r" passes only right before "\n": "a\r\nb" fits,
                                        // "a\rb" does not. `at` is the byte of the "\r", a single
                                        // byte long, so at + 1 is its neighbour.
                                        return cp == '\n' || cp == '\t' ||
                                               (cp == '\r' && at + 1 < v.size() && v[at + 1] == '\n');
                                      }),
                    "holds a control character other than a line break or TAB, or invalid UTF-8");
    // File contents and the like may be any bytes, invalid UTF-8 included; refuseValue leaves out
    // its NUL test for this kind as well.
    case ValueKind::Content: return std::nullopt;
    case ValueKind::Path: return unless(isPlainSitePath(v), "not a plain absolute path");
    case ValueKind::RelPath:
      return unless(hasPlainPathCharacters(v), "not a plain path");
    case ValueKind::FilePath: return unless(isFilePathValue(v), "holds a control character or a \"..\" segment");
    case ValueKind::CronSchedule:
      return unless(isValidCronSchedule(v) && normalizedCronSchedule(v) == v, "not a normalised cron schedule");
    case ValueKind::CronCommand:
      return unless(isCrontabCommand(v), "holds a control character or a \"%\" cron reads as a line break");
    case ValueKind::MailAddress: return unless(isMailAddress(v), "not a mail address");
    case ValueKind::PersonAddress:
      return unless(isPersonMailAddress(v), "not a mail address (an ASCII local part, a domain with an ASCII form)");
    case ValueKind::GitRef: return unless(isGitRef(v), "not a branch name git and a shell read alike");
    case ValueKind::ConfigText:
    case ValueKind::ConfigSecret: return unless(isControlFree(v), "holds a control character or invalid UTF-8");
    case ValueKind::MailPassword:
      if (!isControlFree(v)) return "holds a control character or invalid UTF-8";
      // readsAsPasswordHash skips leading blanks and invisible marks, so a value that reads as a
      // hash without starting with "{" has some before the brace. After this line a hash begins
      // with its brace, as refusePasswordHash needs, and a plain password drops through to
      // nullopt.
      if (readsAsPasswordHash(v) && !v.starts_with('{')) return "white space before a \"{SCHEME}\" prefix";
      if (readsAsPasswordHash(v)) return refusePasswordHash(v);
      return std::nullopt;
    case ValueKind::AppCommand:
      return unless(isAppCommandValue(v), "holds a control character or a single \"%\", or ends in \"\\\"");
    case ValueKind::SenderList:
      return unless(isSenderListValue(v), "not senders (\"a@b\", \"@b\", \"*@b\") joined by a plain \",\"");
    case ValueKind::SieveScript:
      // The text check comes first, so the tokenizer gets valid UTF-8 whose controls are line
      // breaks and TABs.
      if (auto why = refuseText(ValueKind::Text, v)) return why;
      return refuseSieveScript(v);
    case ValueKind::MailDestination: return refuseMailDestination(v);
    // refuseValue answers these before calling here; if one arrives all the same, it ends in a
    // refusal and not in a pass.
    case ValueKind::None:
    case ValueKind::Port:
    case ValueKind::FileMode: break;
  }
  return "has no declared kind";
}

}  // namespace

std::span<const ValueKind> allValueKinds() { return kAllKinds; }

std::string_view valueKindName(ValueKind k) {
  switch (k) {
    case ValueKind::None: return "none";
    case ValueKind::Word: return "word";
    case ValueKind::Login: return "login";
    case ValueKind::DNSName: return "dns name";
    case ValueKind::Host: return "host";
    case ValueKind::HostList: return "host list";
    case ValueKind::Address: return "address";
    case ValueKind::Port: return "port";
    case ValueKind::FileMode: return "file mode";
    case ValueKind::URL: return "url";
    case ValueKind::Secret: return "secret";
    case ValueKind::Base64: return "base64";
    case ValueKind::Line: return "line";
    case ValueKind::Text: return "text";
    case ValueKind::Content: return "content";
    case ValueKind::Path: return "path";
    case ValueKind::RelPath: return "relative path";
    case ValueKind::FilePath: return "file path";
    case ValueKind::CronSchedule: return "cron schedule";
    case ValueKind::CronCommand: return "cron command";
    case ValueKind::MailAddress: return "mail address";
    case ValueKind::MailDestination: return "mail destination";
    case ValueKind::GitRef: return "git ref";
    case ValueKind::SieveScript: return "sieve script";
    case ValueKind::ConfigText: return "config text";
    case ValueKind::MailPassword: return "mail password";
    case ValueKind::ConfigSecret: return "config secret";
    case ValueKind::AppCommand: return "app command";
    case ValueKind::SenderList: return "sender list";
    case ValueKind::PersonAddress: return "person address";
  }
  // Reached by a number cast to ValueKind that matches no enumerator.
  return "?";
}

// The order matters. A kind that is undeclared or numeric is refused even for an empty text. After
// that, empty passes for each text kind: whether a field may be left out is not decided here, and
// the checks behind refuseText may call front() because of it.
std::optional<std::string> refuseValue(Kind k, std::string_view value) {
  if (k.is == ValueKind::None) return "has no declared kind";
  if (k.is == ValueKind::Port || k.is == ValueKind::FileMode) return "is text where a number belongs";
  if (value.empty()) return std::nullopt;
  // The limit is in bytes, so a text of multi-byte characters reaches it with fewer characters. It
  // also bounds the work of the checks that follow.
  if (value.size() > k.max) return "longer than " + std::to_string(k.max) + " bytes";
  if (k.is != ValueKind::Content && value.find('\0') != std::string_view::npos) return "holds a NUL";
  return refuseText(k.is, value);
}

// The file mode limit is octal 0777, that is 511: set-user-ID, set-group-ID and sticky bits lie
// above it, so 04755 is refused. Kinds other than these two put no bound on a number.
std::optional<std::string> refuseNumber(Kind k, std::int64_t value) {
  if (k.is == ValueKind::Port && (value < 0 || value > 65535)) return "not a port from 1 to 65535";
  if (k.is == ValueKind::FileMode && (value < 0 || value > 0777)) return "not permission bits from 0 to 0777";
  return std::nullopt;
}

// refusedField finds the field by the words around it, so the text `value of "<field>" refused`
// must change in both places or in neither. The message gives the field and the reason; the value
// is no parameter here.
Error valueRefusal(std::string_view field, std::string_view why) {
  RequestScope::noteRefusedValue(field);
  return Error(fmt::format("agent: value of \"{}\" refused: {}", field, why), std::string(kValueRefused));
}

std::string refusedField(const Error& e) {
  if (!e.is(kValueRefused)) return {};
  auto open = e.msg.find("value of \"");
  if (open == std::string::npos) return {};
  // 10 is the length of the mark `value of "`, counting its quote. From `agent: value of "port"
  // refused: ...` the text between this point and the closing mark is "port". The mark is searched
  // for, so words a caller puts in front of the message do no harm.
  open += 10;
  auto close = e.msg.find("\" refused", open);
  if (close == std::string::npos) return {};
  return e.msg.substr(open, close - open);
}

bool isControlFree(std::string_view text) {
  // Nothing is let through, so TAB and line breaks are refused too. An empty text passes.
  return controlFreeExcept(text, [](long, std::size_t) { return false; });
}

bool hasPlainPathCharacters(std::string_view path) { return isPlainPathText(path); }

bool isPlainSitePath(std::string_view path) {
  // The empty test has to come before front(). The leading "/" and the 255 bytes are what this
  // adds to hasPlainPathCharacters, which alone serves relative paths.
  if (path.empty() || path.size() > 255 || path.front() != '/') return false;
  return hasPlainPathCharacters(path);
}

// Stricter than isDNSNameValue: no "_", no "*" and no trailing dot, since "example.com." leaves an
// empty last label. The length of the whole name is not looked at; isHostName and isMailAddress
// add the limit of 253 themselves.
bool isHostLabelSequence(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('.', start);
    std::string_view label = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label)
      if (!kindLetterOrDigit(ch) && ch != '-') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool isAddressLiteral(std::string_view text) {
  // inet_pton reads a C string: "93.184.216.34\0;id" would read as its first address.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  unsigned char buf[16];
  // The colon picks the family, and the 16 bytes of `buf` hold the larger of the two. inet_pton
  // wants all four parts of an IPv4 address, so short forms such as "127.1" are no literal to it.
  if (s.find(':') != std::string::npos) return inet_pton(AF_INET6, s.c_str(), buf) == 1;
  return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

bool isHostName(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.find(':') != std::string_view::npos && isAddressLiteral(host.substr(1, host.size() - 2));
  if (isAddressLiteral(host)) return true;
  if (host.size() > 253 || !isHostLabelSequence(host)) return false;
  // The resolver's own reading: "0x7f000001" or "0x7f.0x1" is 127.0.0.1 to it.
  in_addr numeric{};
  // A regular dotted address has returned above, so what inet_aton still reads here is a short,
  // hexadecimal or octal spelling such as "127.1". Such a text would look like a name to a reader
  // and connect to an address.
  if (inet_aton(std::string(host).c_str(), &numeric) != 0) return false;
  // "1.2.3" or "0x7f" would be read as an address by some resolvers: a name ends in a label
  // that is not all digits.
  auto last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  // Catches numeric names inet_aton does not take either: "1.2.3.4.5" is no address to it, but its
  // last label "5" is all digits.
  return !std::all_of(last.begin(), last.end(), kindDigit);
}

// Splitting at the last "@" puts an extra one into the local part, whose character set refuses it.
// Quoted local parts and non-ASCII letters are refused likewise. The domain may be a single label,
// so "root@localhost" passes here; isPublicMailAddress is the check that wants more.
bool isMailAddress(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  auto local = address.substr(0, at), domain = address.substr(at + 1);
  if (local.empty() || local.size() > 64 || domain.size() > 253) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  for (char ch : local)
    if (!kindLetterOrDigit(ch) && ch != '.' && ch != '_' && ch != '%' && ch != '+' && ch != '-') return false;
  return isHostLabelSequence(domain);
}

std::string personAddressOnWire(std::string_view address) {
  auto ascii = personMailAddressASCII(address);
  // An address that has no ASCII form comes back unchanged, so the result alone does not tell
  // whether a conversion took place.
  return ascii ? std::move(*ascii) : std::string(address);
}

bool isPublicMailAddress(std::string_view address) {
  if (!isMailAddress(address)) return false;
  // isMailAddress has made sure there is an "@", so rfind cannot fail here.
  auto domain = address.substr(address.rfind('@') + 1);
  auto dot = domain.rfind('.');
  if (dot == std::string_view::npos) return false;  // a single label: a local name
  auto last = domain.substr(dot + 1);
  if (!std::any_of(last.begin(), last.end(), [](char ch) { return !kindDigit(ch) && ch != '-'; })) return false;
  // Domains compare without regard to case, so "Host.LocalDomain" has to be lowered before the
  // suffixes are tested.
  std::string lower;
  for (char ch : domain) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return lower != "localhost" && !lower.ends_with(".localhost") && !lower.ends_with(".localdomain");
}

bool isGitRef(std::string_view branch) {
  // No branch named is accepted, as refuseValue accepts an empty value. It also allows the front()
  // and back() calls below.
  if (branch.empty()) return true;
  if (!isControlFree(branch) || branch == "@" || branch == "HEAD" || branch.front() == '-') return false;
  if (branch.front() == '/' || branch.back() == '/' || branch.back() == '.') return false;
  for (std::string_view bad : {"..", "//", "@{"})
    if (branch.find(bad) != std::string_view::npos) return false;
  // git's own forbidden characters (blank included), then those a shell would act on.
  if (branch.find_first_of(" ~^:?*[\\;$`|&<>'\"()") != std::string_view::npos) return false;
  for (std::size_t start = 0; start < branch.size();) {
    const auto end = std::min(branch.find('/', start), branch.size());
    const auto component = branch.substr(start, end - start);
    // front() is valid because no component can be empty: a leading "/", a trailing "/" and "//"
    // were all refused above. Git reserves both forms per component, so "a/.b" and "a.lock/b" fail
    // as well as ".b".
    if (component.front() == '.' || component.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

bool readsAsPasswordHash(std::string_view password) {
  // Blanks of any script and invisible marks (a BOM, a zero-width space) before the brace
  // are lost to trimming or copy and paste somewhere between the caller and the storage.
  std::size_t i = 0;
  while (i < password.size()) {
    UChar32 cp = 0;
    std::size_t next = i;
    U8_NEXT(password.data(), next, password.size(), cp);
    // Stops at the first visible character or, with cp negative, at malformed bytes. `i` then
    // still points at that character, because `next` was moved in its place.
    if (cp < 0 || !(u_isUWhiteSpace(cp) || u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))) break;
    i = next;
  }
  password.remove_prefix(i);
  // Needs a closing brace somewhere behind the opening one, so a password that merely begins with
  // "{" stays a plain password. The name between the braces is left to refusePasswordHash.
  return password.starts_with('{') && password.find('}') != std::string_view::npos;
}

namespace {

bool cryptAlphabet(char ch) { return kindLetterOrDigit(ch) || ch == '.' || ch == '/'; }

// "$id$salt$hash", "$id$rounds=N$salt$hash", "$2y$cost$saltandhash", or DES's 13 characters.
bool isCryptHash(std::string_view h) {
  // The DES form has no "$" fields to split: two characters of salt and eleven of hash, all from
  // the crypt alphabet.
  if (!h.starts_with('$')) return h.size() == 13 && std::all_of(h.begin(), h.end(), cryptAlphabet);
  std::vector<std::string_view> fields;
  // Starts behind the leading "$", so "$6$salt$hash" gives "6", "salt" and "hash". bcrypt joins
  // salt and hash, yet its cost brings it to three fields too. An empty field in the middle is
  // accepted, an empty id or hash is not.
  for (std::size_t start = 1;;) {
    const auto end = std::min(h.find('$', start), h.size());
    fields.push_back(h.substr(start, end - start));
    if (end == h.size()) break;
    start = end + 1;
  }
  if (fields.size() < 3 || fields.front().empty() || fields.back().empty()) return false;
  if (!std::all_of(fields.front().begin(), fields.front().end(),
                   [](char ch) { return (ch >= 'a' && ch <= 'z') || kindDigit(ch); }))
    return false;
  // From 1, as the id was checked above. "=" and "," are allowed before the last field, for
  // parameters such as "rounds=5000"; in the hash itself they are refused.
  for (std::size_t i = 1; i < fields.size(); ++i)
    for (char ch : fields[i])
      if (!cryptAlphabet(ch) && !(i + 1 < fields.size() && (ch == '=' || ch == ','))) return false;
  return true;
}

}  // namespace

std::optional<std::string> refusePasswordHash(std::string_view value) {
  const auto close = value.find('}');
  if (!value.starts_with('{') || close == std::string_view::npos) return "no \"{SCHEME}\" prefix";
  // Lowered so that "{SHA512-CRYPT}" meets the lower-case comparisons below. In "{CRYPT}x" the
  // brace is at 6, so five characters from 1 are the name; "{}" gives an empty one, refused next.
  const auto scheme = toLowerASCII(value.substr(1, close - 1));
  const auto hash = value.substr(close + 1);
  if (scheme.empty() || !std::all_of(scheme.begin(), scheme.end(), [](char ch) {
        return kindLetterOrDigit(ch) || ch == '.' || ch == '-';
      }))
    return "not a password scheme name";
  // The passwd-file separates its fields with ":" and its entries with line breaks.
  if (hash.empty() || !isControlFree(hash) || hash.find(':') != std::string_view::npos ||
      std::any_of(hash.begin(), hash.end(), kindSpace))
    return "a hash with \":\", a blank or a control character";
  // The crypt layout is asked of crypt schemes alone; the hash of another scheme has passed once
  // the separator and blank test above lets it through.
  if ((scheme == "crypt" || scheme.ends_with("-crypt")) && !isCryptHash(hash))
    return "not a crypt hash (\"$id$salt$hash\" of letters, digits, \".\" and \"/\")";
  return std::nullopt;
}

namespace {

// The extensions of the mail filters the panel itself writes and what users commonly keep:
// tests, flags, folders of the mailbox, replies. None runs a program or reads beyond it.
constexpr std::string_view kSieveExtensions[] = {
    "fileinto",          "reject",         "ereject",      "envelope",     "encoded-character",
    "comparator-i;octet", "comparator-i;ascii-casemap", "comparator-i;ascii-numeric", "comparator-i;unicode-casemap",
    "imap4flags",        "vacation",       "vacation-seconds", "body",     "variables",
    "copy",              "mailbox",        "date",         "index",        "relational",
    "regex",             "subaddress",     "spamtest",     "spamtestplus", "virustest",
    "editheader",        "duplicate",      "environment",  "foreverypart", "mime",
};

// Words are stored in lower case, since Sieve's identifiers ignore case; numbers become words too.
// Other is one byte of punctuation, so the tag ":from" is two tokens, ":" and "from". The type
// keeps a quoted ";" apart from the one that ends a command.
struct SieveToken {
  enum Type { Word, String, Other } type;
  std::string text;
};

// Sieve's tokens (RFC 5228 section 8.1): comments dropped, quoted strings unescaped,
// "text:" blocks read to their lone "." line. nullopt for an unterminated string or block.
std::optional<std::vector<SieveToken>> sieveTokens(std::string_view s) {
  std::vector<SieveToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    if (ch == '#') {
      i = std::min(s.find('\n', i), s.size());
    } else if (s.substr(i).starts_with("/*")) {
      auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (ch == '"') {
      std::string text;
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        // A backslash takes the next character as it is, so an escaped quote does not end the
        // string and the checks see the text the filter will use.
        if (s[i] == '\\' && i + 1 < s.size()) text += s[++i];
        else if (s[i] == '"') break;
        else text += s[i];
      }
      ++i;
      out.push_back({SieveToken::String, std::move(text)});
    } else if (kindLetterOrDigit(ch) || ch == '_') {
      auto start = i;
      while (i < s.size() && (kindLetterOrDigit(s[i]) || s[i] == '_')) ++i;
      std::string word(s.substr(start, i - start));
      for (auto& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // The colon has to follow the word directly. The block must be read as one string here, or
      // its lines would be taken for commands.
      if (word == "text" && i < s.size() && s[i] == ':') {
        // A multi-line string: the rest of this line, then lines up to one holding only ".".
        auto eol = s.find('\n', i);
        if (eol == std::string_view::npos) return std::nullopt;
        std::string text;
        for (auto line = eol + 1;;) {
          auto next = s.find('\n', line);
          // The "." line needs its own line break, so a script that ends right after the "."
          // counts as unterminated.
          if (next == std::string_view::npos) return std::nullopt;
          auto body = s.substr(line, next - line);
          if (body.ends_with('\r')) body.remove_suffix(1);
          if (body == ".") {
            i = next + 1;
            break;
          }
          // A line that starts with ".." stands for one starting with ".", or it could be taken
          // for the end of the block. A "\r" was cut above, so lines are joined by "\n" alone.
          text.append(body.starts_with("..") ? body.substr(1) : body).append("\n");
          line = next + 1;
        }
        out.push_back({SieveToken::String, std::move(text)});
        continue;
      }
      out.push_back({SieveToken::Word, std::move(word)});
    } else if (kindSpace(ch)) {
      ++i;
    } else {
      out.push_back({SieveToken::Other, std::string(1, ch)});
      ++i;
    }
  }
  return out;
}

bool sieveFolderStaysInMailbox(std::string_view folder) {
  if (folder.starts_with('/') || folder.starts_with('~')) return false;
  // Splits at both separators and lets only the first part be empty: ".Sent" passes, "Work/"
  // leaves an empty part at its end and is refused, as is "a..b". An empty folder name passes.
  for (std::size_t start = 0; start <= folder.size();) {
    auto end = std::min(folder.find_first_of("/.", start), folder.size());
    // Maildir++ folders nest with "." as well as "/": an empty part between separators
    // ("..", "./", "//") could climb out.
    if (end == start && start != 0) return false;
    start = end + 1;
  }
  return folder.find("..") == std::string_view::npos;
}

}  // namespace

namespace {

bool sieveIs(const SieveToken& t, SieveToken::Type type, std::string_view text) {
  return t.type == type && t.text == text;
}

// The end of the command whose name is at `i`: its ";" (or the token count).
std::size_t sieveCommandEnd(const std::vector<SieveToken>& t, std::size_t i) {
  // A "{" ends the command as well, so the test of an "if" does not run on into its block, whose
  // commands are found on their own.
  std::size_t j = i + 1;
  while (j < t.size() && !sieveIs(t[j], SieveToken::Other, ";") && !sieveIs(t[j], SieveToken::Other, "{")) ++j;
  return j;
}

// The strings of the argument at `j` (one string or a bracketed list), stepping past it.
std::vector<std::string> sieveArgument(const std::vector<SieveToken>& t, std::size_t& j, std::size_t end) {
  // Leaves `j` where it is and returns nothing when no string or list begins there. A list that
  // lacks its "]" stops at `end`.
  std::vector<std::string> out;
  if (j < end && t[j].type == SieveToken::String) {
    out.push_back(t[j++].text);
  } else if (j < end && sieveIs(t[j], SieveToken::Other, "[")) {
    for (++j; j < end && !sieveIs(t[j], SieveToken::Other, "]"); ++j)
      if (t[j].type == SieveToken::String) out.push_back(t[j].text);
    if (j < end) ++j;
  }
  return out;
}

// The tagged argument `tag` (":from") of the command spanning [i, end).
std::vector<std::string> sieveTagged(const std::vector<SieveToken>& t, std::size_t i, std::size_t end,
                                     std::string_view tag) {
  // Gathers the values of each occurrence, so a tag given twice cannot hide its second value
  // behind the first. j + 1 < end keeps the look at the tag's name within the command.
  std::vector<std::string> out;
  for (std::size_t j = i + 1; j + 1 < end; ++j) {
    if (!sieveIs(t[j], SieveToken::Other, ":") || !sieveIs(t[j + 1], SieveToken::Word, tag)) continue;
    std::size_t at = j + 2;
    for (auto& s : sieveArgument(t, at, end)) out.push_back(std::move(s));
  }
  return out;
}

// Every string of the command spanning [i, end).
std::vector<std::string> sieveStrings(const std::vector<SieveToken>& t, std::size_t i, std::size_t end) {
  // Takes strings from tags as well as the main argument, so the caller need not know which tags
  // carry one. For fileinto this means a flag name in ":flags" goes through the folder check too.
  std::vector<std::string> out;
  for (std::size_t j = i + 1; j < end; ++j)
    if (t[j].type == SieveToken::String) out.push_back(t[j].text);
  return out;
}

bool sieveCommandAt(const std::vector<SieveToken>& t, std::size_t i) {
  // A word right after ":" is a tag, not a command. Names of tests and numbers count as commands
  // here, but match none of the names the callers look for.
  return t[i].type == SieveToken::Word && !(i > 0 && sieveIs(t[i - 1], SieveToken::Other, ":"));
}

// Built at run time: a variable, match group or encoded character the checks cannot read.
bool sieveBuilt(std::string_view s) { return s.find("${") != std::string_view::npos; }

}  // namespace

std::optional<std::string> refuseSieveScript(std::string_view script) {
  auto tokens = sieveTokens(script);
  if (!tokens) return "an unterminated string or comment";
  const auto& t = *tokens;
  // Visits each token and does not jump to the command's end, so commands inside blocks are met as
  // well.
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!sieveCommandAt(t, i)) continue;
    const auto end = sieveCommandEnd(t, i);
    if (t[i].text == "require") {
      // A list of names allowed, compared exactly, so an extension unknown here is refused and not
      // passed on.
      for (const auto& ext : sieveStrings(t, i, end))
        if (std::find(std::begin(kSieveExtensions), std::end(kSieveExtensions), ext) == std::end(kSieveExtensions))
          return fmt::format("requires the extension {:?}", ext);
    } else if (t[i].text == "fileinto") {
      for (const auto& folder : sieveStrings(t, i, end)) {
        // Before the folder check, which can judge literal text alone: "${x}" has no separator and
        // would pass it, whatever it turns into later.
        if (sieveBuilt(folder)) return fmt::format("files into {:?}, built at run time", folder);
        if (!sieveFolderStaysInMailbox(folder)) return fmt::format("files into {:?}, outside the mailbox", folder);
      }
    } else if (t[i].text == "redirect") {
      for (const auto& to : sieveStrings(t, i, end))
        if (sieveBuilt(to) || !isPublicMailAddress(to))
          return fmt::format("redirects to {:?}, no public mail address", to);
    } else if (t[i].text == "vacation") {
      for (const auto& from : sieveTagged(t, i, end, "from"))
        if (sieveBuilt(from) || !isPublicMailAddress(from))
          return fmt::format("replies from {:?}, no public mail address", from);
      // These name the user's own addresses, to decide whether a reply is due, so a local one is
      // fine; one built at run time is not.
      for (const auto& own : sieveTagged(t, i, end, "addresses"))
        if (sieveBuilt(own)) return fmt::format("names the address {:?}, built at run time", own);
    }
  }
  return std::nullopt;
}

// Walks the tokens as refuseSieveScript does but judges nothing: the addresses come back as
// written, repeats included. A script that cannot be read gives two empty lists, the same as one
// without addresses.
SieveAddresses sieveAddresses(std::string_view script) {
  SieveAddresses out;
  auto tokens = sieveTokens(script);
  if (!tokens) return out;
  const auto& t = *tokens;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!sieveCommandAt(t, i)) continue;
    const auto end = sieveCommandEnd(t, i);
    if (t[i].text == "redirect")
      for (auto& to : sieveStrings(t, i, end)) out.redirects.push_back(std::move(to));
    else if (t[i].text == "vacation")
      for (auto& from : sieveTagged(t, i, end, "from")) out.senders.push_back(std::move(from));
  }
  return out;
}

namespace {

struct CronFieldRange {
  int lo, hi;
};

// minute, hour, day of month, month, weekday (0 and 7 are Sunday)
constexpr CronFieldRange kCronFieldRanges[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};

// One or more digits at `i`; the value saturates above any field's range.
bool cronNumber(std::string_view f, std::size_t& i, int& value) {
  const std::size_t start = i;
  value = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    // Adding stops once the value is over 1000, so it peaks at 10009 and cannot overflow however
    // many digits come. "99999999" stays at 9999, still beyond each field's range, and leading
    // zeros do no harm: "0005" is 5.
    if (value <= 1000) value = value * 10 + (f[i] - '0');
    ++i;
  }
  return i > start;
}

}  // namespace

bool isValidCronField(std::string_view f, int position) {
  if (position < 0 || position > 4) return false;
  const auto [lo, hi] = kCronFieldRanges[position];
  auto inRange = [&](int v) { return v >= lo && v <= hi; };
  auto validStep = [&](int v) { return v >= 1 && v <= hi; };
  std::size_t i = 0;
  int a = 0, b = 0, step = 0;
  if (f == "*") return true;
  if (f.starts_with("*/")) {
    i = 2;
    return cronNumber(f, i, step) && i == f.size() && validStep(step);
  }
  if (!cronNumber(f, i, a) || !inRange(a)) return false;
  if (i == f.size()) return true;
  if (f[i] == ',') {
    // Each round starts at a "," and must find a number after it. "1,15" reads 15 and ends at 4,
    // the size; "1," finds no digit and fails.
    while (i < f.size()) {
      if (f[i] != ',') return false;
      ++i;
      if (!cronNumber(f, i, a) || !inRange(a)) return false;
    }
    return true;
  }
  if (f[i] != '-') return false;
  ++i;
  // cron reads a reversed range ("5-1") differently by version: refused.
  if (!cronNumber(f, i, b) || !inRange(b) || b < a) return false;
  if (i == f.size()) return true;
  if (f[i] != '/') return false;
  ++i;
  return cronNumber(f, i, step) && i == f.size() && validStep(step);
}

bool isValidCronSchedule(std::string_view schedule) {
  if (schedule.size() > kMaxCronScheduleLength) return false;
  int fields = 0;
  std::size_t i = 0;
  while (i < schedule.size()) {
    while (i < schedule.size() && kindSpace(schedule[i])) ++i;
    if (i == schedule.size()) break;
    std::size_t start = i;
    while (i < schedule.size() && !kindSpace(schedule[i])) ++i;
    // Tested before the call, as a sixth field has no range to be held against.
    if (fields == 5) return false;
    if (!isValidCronField(schedule.substr(start, i - start), fields++)) return false;
  }
  // Fewer than five fields fail here. Shorthands such as "@daily" fail earlier, because "@" starts
  // no valid field.
  return fields == 5;
}

// Puts a single blank between fields and none at the ends: "  0  3 * * 1 " becomes "0 3 * * 1".
// Nothing is validated, and a text of blanks gives an empty result.
std::string normalizedCronSchedule(std::string_view schedule) {
  std::string out;
  std::size_t i = 0;
  while (i < schedule.size()) {
    while (i < schedule.size() && kindSpace(schedule[i])) ++i;
    std::size_t start = i;
    while (i < schedule.size() && !kindSpace(schedule[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(schedule.substr(start, i - start));
    }
  }
  return out;
}

bool isPasswordText(std::string_view password) {
  // Both limits apply, one in bytes and one in characters. isControlFree stands before the count,
  // so utf8Characters is given valid UTF-8.
  return password.size() <= kind::secret.max && isControlFree(password) &&
         utf8Characters(password) <= kMaxPasswordCharacters;
}

std::string crontabCommand(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  std::size_t from = 0;
  // In "date +%F" the percent is at 6: "date +" is copied, the escaped percent added, and `from`
  // becomes 7 for the final "F". A percent that already has its backslash is not reported, so
  // running this on its own result changes nothing.
  eachCronPercent(command, [&](std::size_t at) {
    out.append(command.substr(from, at - from));
    out += "\\%";
    from = at + 1;
  });
  out.append(command.substr(from));
  return out;
}

bool isCrontabCommand(std::string_view command) {
  bool cut = false;
  // The whole command is scanned; one unescaped percent is enough to set `cut`.
  eachCronPercent(command, [&](std::size_t) { cut = true; });
  return !cut && command.size() <= kMaxCronCommandLength &&
         controlFreeExcept(command, [](long cp, std::size_t) { return cp == '\t'; });
}

// Judges the escaped form, since each escape adds a byte: a command just within the length limit
// can exceed it once its percents are escaped.
bool isInstallableCronCommand(std::string_view command) { return isCrontabCommand(crontabCommand(command)); }

// "date +%F" becomes "date +%%F", the form isAppCommandValue asks for. Unlike crontabCommand it
// must run once, on the raw command: a second pass would turn "%%" into "%%%%".
std::string unitFileCommand(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (char ch : command) {
    out += ch;
    if (ch == '%') out += '%';
  }
  return out;
}

}  // namespace hd::agent

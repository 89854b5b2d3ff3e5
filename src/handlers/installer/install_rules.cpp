/*
 * Decides by plain text rules which caller-supplied values may go into an agent's command line,
 * path, URL or installer configuration. The checks are functions over string views that share only
 * small ASCII helpers and change no input. Paths, versions, locales and names are scanned once,
 * character by character. Console lines pass a Unicode character check first and are then split
 * into words that are tested against refused options and aliases. URLs are handled in two ways:
 * some functions only inspect or take apart the text, while agentFetchURL rebuilds it around a
 * normalised host, so its result has to be used in place of the input.
 */
#include "handlers/installer/install_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>

#include "agent/value_kinds.hpp"
#include "core/text.hpp"
#include "handlers/site/site_rules.hpp"
#include "http/ip.hpp"

namespace hd::handlers {

namespace {

bool installRuleDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool installRuleLower(char ch) { return ch >= 'a' && ch <= 'z'; }
bool installRuleLetter(char ch) { return installRuleLower(ch) || (ch >= 'A' && ch <= 'Z'); }
bool installRuleControl(char ch) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there, and
  // so count as below 0x20.
  const auto u = static_cast<unsigned char>(ch);
  return u < 0x20 || u == 0x7f;
}

// Whether a console line may carry the code point: the ASCII space, or a letter, mark,
// number, punctuation or symbol of any script. Other white space, separators, control and
// invisible format characters are refused: the agent's side may split words at them, and a
// reader of the line does not see them. Private-use and unassigned code points too, since
// a later Unicode may make them either.
bool installRuleConsoleChar(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Whether every character of the line is one `installRuleConsoleChar` takes, the line being
// valid UTF-8.
bool installRuleConsoleText(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t n = utf8SequenceLength(line, i);
    if (n == 0) return false;
    auto lead = static_cast<unsigned char>(line[i]);
    // The mask keeps the payload bits of the lead byte, and the loop below adds six bits per
    // following byte. For C2 A0, n is 2, the mask is 0x1F, the lead gives 2, and (2 << 6) | 0x20
    // is U+00A0, a space separator that is then refused.
    char32_t cp = n == 1 ? lead : lead & (0xFFu >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3Fu);
    if (!installRuleConsoleChar(cp)) return false;
    i += n;
  }
  return true;
}

// The first word of a command line, taken as a shell would take it (quotes and escapes
// gone, so "--pa''th", "\--url" and "'@prod'" are seen as what they are), for which
// `refused` gives a reason.
template <class Check>
std::optional<std::string> firstRefusedCLIWord(std::string_view command, Check refused) {
  std::string word;
  for (char ch : command) {
    // Quote marks are dropped without tracking whether a quote is open, so a blank inside quotes
    // still ends the word: 'Hello @bob' is tested as Hello and @bob.
    if (ch == '\'' || ch == '"' || ch == '\\') continue;
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      // Runs of blanks hand over empty words, so a check passed in here must accept an empty view.
      if (auto bad = refused(std::string_view(word))) return bad;
      word.clear();
      continue;
    }
    word.push_back(ch);
  }
  // The last word has no blank after it, so it is tested here; without this a refused option at
  // the end of the line would pass.
  return refused(std::string_view(word));
}

}  // namespace

bool isInstallPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxInstallPath) return false;
  if (path == "/") return true;
  // Exactly one slash is taken from each end, so "/shop/" becomes "shop", while "//shop" keeps a
  // slash and fails below on its empty first segment.
  if (path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return false;
  std::size_t start = 0;
  // The bound is <= so that an empty segment at the very end is visited too: "a//" is cut to "a/",
  // whose second segment starts at 2, the size, and is refused.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    // Refusing a leading dot covers "." and ".." as well as hidden directories, and a leading "-"
    // could be read as an option by a command.
    if (seg.empty() || seg.front() == '-' || seg.front() == '.') return false;
    for (char ch : seg)
      if (!installRuleLetter(ch) && !installRuleDigit(ch) && ch != '-' && ch != '_' && ch != '.') return false;
    start = end + 1;
  }
  return true;
}

bool isDottedVersion(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  // True only directly after a digit, which is what a dot and the end of the text both require:
  // ".5", "6..5" and "6." all fail.
  bool digitBefore = false;
  for (char ch : version) {
    if (installRuleDigit(ch)) {
      digitBefore = true;
    } else if (ch == '.' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

bool isLocaleName(std::string_view locale) {
  if (locale.empty() || locale.size() > 32) return false;
  // A separator needs a letter before it and clears letterBefore, so "de_" fails at the end; a
  // second separator, as in "de_DE_x", fails in the loop.
  bool separator = false, letterBefore = false;
  for (char ch : locale) {
    if (installRuleLetter(ch)) {
      letterBefore = true;
    } else if ((ch == '_' || ch == '-') && letterBefore && !separator) {
      separator = true;
      letterBefore = false;
    } else {
      return false;
    }
  }
  return letterBefore;
}

bool isToolName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInstallText || name.front() == '-') return false;
  for (char ch : name)
    if (!installRuleLower(ch) && !installRuleDigit(ch) && ch != '-' && ch != '_') return false;
  return true;
}

bool isPathInSiteHome(std::string_view linuxUser, std::string_view path) {
  if (linuxUser.empty() || path.empty() || path.front() != '/') return false;
  for (char ch : path)
    if (installRuleControl(ch)) return false;
  // "." and ".." are refused outright rather than resolved: the agent would meet them
  // after any link inside the home, where they could lead elsewhere.
  std::size_t start = 0;
  // Unlike isInstallPath, this loop lets empty segments pass, so "/a//b" gets through to the home
  // check; only the dot segments are refused here.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return siterules::isInsideSiteHome(linuxUser, path);
}

// An option matches as a whole word or when followed by "=": "--path=/x" is refused, "--pathology"
// is not. The result is the bare option name, so the value given with it does not reach the error
// text.
std::optional<std::string> refusedCLIOption(std::string_view command) {
  static constexpr std::array<std::string_view, 6> kRefused{"--path", "--url", "--require", "--exec", "--ssh", "--http"};
  return firstRefusedCLIWord(command, [](std::string_view word) -> std::optional<std::string> {
    for (auto opt : kRefused)
      if (word == opt || (word.size() > opt.size() && word.starts_with(opt) && word[opt.size()] == '='))
        return std::string(opt);
    return std::nullopt;
  });
}

std::optional<std::string> refusedCLICommand(std::string_view command) {
  // This runs first, so the word checks below see valid UTF-8 in which the ASCII space is the only
  // blank left. The other blanks the splitter knows matter when refusedCLIOption is called
  // directly.
  if (!installRuleConsoleText(command)) return std::string("invalid command");
  if (auto opt = refusedCLIOption(command)) return "option not allowed: " + *opt;
  if (firstRefusedCLIWord(command, [](std::string_view word) -> std::optional<std::string> {
        if (word.starts_with('@')) return std::string(word);
        return std::nullopt;
      }))
    return std::string("alias not allowed");
  return std::nullopt;
}

std::optional<std::string> httpURLHost(std::string_view url) {
  for (char ch : url)
    if (installRuleControl(ch) || ch == ' ') return std::nullopt;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  };
  std::string_view rest;
  if (lower(url.substr(0, 8)) == "https://") rest = url.substr(8);
  else if (lower(url.substr(0, 7)) == "http://") rest = url.substr(7);
  else return std::nullopt;
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // A closing bracket at index 1 means "[]", an empty literal.
    if (close < 2) return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    // The port is cut off unchecked and the host keeps its letter case, unlike in agentFetchURL.
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

namespace {

std::string_view installURLScheme(std::string_view url) {
  auto lowerIs = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if ((url[i] | 0x20) != prefix[i] && url[i] != prefix[i]) return false;
    return true;
  };
  if (lowerIs("https://")) return "https://";
  if (lowerIs("http://")) return "http://";
  return {};
}

// UTS #46 mapping and checks (the processing browsers and libcurl's IDN support apply), so
// the name checked here is the one the agent's client asks its resolver for.
std::optional<std::string> installIDNAToASCII(std::string_view host) {
  UErrorCode err = U_ZERO_ERROR;
  // Opened once on first use and kept for the life of the process. If that opening fails the
  // pointer stays null, and later calls end at the check below.
  static const UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
  if (!idna || U_FAILURE(err)) return std::nullopt;
  err = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(256, '\0');
  const auto n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                        static_cast<int32_t>(out.size()), &info, &err);
  // ICU reports a name that breaks IDNA rules in info.errors while err still shows success, so
  // both are tested. The length allows 253 characters plus a trailing dot.
  if (U_FAILURE(err) || info.errors != 0 || n <= 0 || n > 253 + 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::optional<AgentFetchURL> agentFetchURL(std::string_view url) {
  for (char ch : url)
    if (installRuleControl(ch) || ch == ' ' || ch == '\\') return std::nullopt;
  const std::string_view scheme = installURLScheme(url);
  if (scheme.empty()) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  std::string_view userinfo;
  if (auto at = authority.find('@'); at != std::string_view::npos) {
    if (authority.find('@', at + 1) != std::string_view::npos) return std::nullopt;
    userinfo = authority.substr(0, at + 1);
    authority.remove_prefix(at + 1);
  }
  std::string_view hostText = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostText = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    auto ip = http::ParseIP(hostText.substr(1, hostText.size() - 2));
    // Brackets must hold an address that parses and is not IPv4.
    if (!ip || ip->v4) return std::nullopt;
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    hostText = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  if (!port.empty()) {
    // At most six characters means the colon and five digits, so value stays at or below 99999 and
    // cannot overflow. Text after a bracket that does not start with ":", as in "[::1]x", also
    // ends here.
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return std::nullopt;
    unsigned value = 0;
    for (char ch : port.substr(1)) {
      if (!installRuleDigit(ch)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
  }
  if (hostText.empty()) return std::nullopt;
  std::string host;
  if (hostText.starts_with('[')) {
    host = std::string(hostText);
  } else {
    const bool ascii = std::all_of(hostText.begin(), hostText.end(), [](char ch) { return (ch & 0x80) == 0; });
    if (ascii) {
      host = std::string(hostText);
    } else {
      auto mapped = installIDNAToASCII(hostText);
      if (!mapped) return std::nullopt;
      host = std::move(*mapped);
    }
    // Runs after the IDNA mapping on purpose, since mapping can produce ASCII punctuation: a
    // full-width slash becomes "/", which would end the host early in the rebuilt URL.
    for (auto& ch : host) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (!installRuleLower(ch) && !installRuleDigit(ch) && ch != '-' && ch != '_' && ch != '.') return std::nullopt;
    }
    if (host.empty() || host == ".") return std::nullopt;
  }
  AgentFetchURL out;
  out.url.reserve(url.size() + 16);
  out.url.append(scheme).append(userinfo).append(host).append(port).append(tail);
  out.host = std::move(host);
  return out;
}

// An empty address counts as not set and passes; if both are bad, the production one is reported.
std::optional<std::string> refusedPushURLs(std::string_view productionURL, std::string_view stagingURL) {
  if (!productionURL.empty() && !isSiteURL(productionURL)) return std::string("invalid production_url");
  if (!stagingURL.empty() && !isSiteURL(stagingURL)) return std::string("invalid staging_url");
  return std::nullopt;
}

bool isSiteURL(std::string_view url) {
  if (url.size() > kMaxSiteURL || installURLScheme(url).empty() || url.size() == installURLScheme(url).size())
    return false;
  return std::none_of(url.begin(), url.end(), [](char ch) { return installRuleControl(ch) || ch == ' '; });
}

bool isInstallConfigText(std::string_view text) {
  // The limit counts characters, not bytes, so 255 two-byte letters fit although they take 510
  // bytes.
  return agent::isControlFree(text) && utf8Characters(text) <= kMaxInstallText;
}

bool isInstallConfigSecret(std::string_view text) {
  return agent::isPasswordText(text);
}

}  // namespace hd::handlers

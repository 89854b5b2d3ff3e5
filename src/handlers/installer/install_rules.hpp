// What the installer tools (WordPress, Joomla, PrestaShop) accept of the values a caller
// hands them for the agent: each of these ends up in a command line, a path or an
// installer's configuration on the managed server, so each has one narrow form, checked
// before any database write or agent call. Pure, free of any request.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hd::handlers {

// Stored free texts of the tools (titles, names, labels): at most this many characters.
inline constexpr std::size_t kMaxInstallText = 255;
inline constexpr std::size_t kMaxInstallPath = 255;

// An installation's directory below the document root (wp_path, joomla_path, ps_path):
// "/" or segments of ASCII letters, digits, "-", "_" and "." joined by single "/" (one
// leading and one trailing "/" allowed), no segment beginning with "-" or ".", at most
// kMaxInstallPath characters. The empty text is not a path (callers map it to "/").
bool isInstallPath(std::string_view path);
// "6.5", "8.1.5": decimal numbers joined by single dots, at most 32 characters.
bool isDottedVersion(std::string_view version);
// "de", "de_DE", "en-GB": ASCII letters with at most one "_" or "-" between them, at most
// 32 characters.
bool isLocaleName(std::string_view locale);
// A name the agent puts into a command (WordPress role, plugin or theme slug, hardening
// action, shop module): lower-case ASCII letters, digits, "-" and "_", not beginning with
// "-", at most kMaxInstallText characters.
bool isToolName(std::string_view name);
// A title or name an installer hands to the application (agent::kind::configText): one line
// (no control character, valid UTF-8) of at most kMaxInstallText characters. Quotes,
// backslash, "$" and braces are text: the application's installer encodes it for the
// configuration or database it lands in ("Mike's Bakery", "The \"Best\" Shop", "Price: $10").
bool isInstallConfigText(std::string_view text);
// A database password an installer is given: the database routes' rule (agent::isPasswordText),
// so a password the database user routes took is taken here for the same user.
bool isInstallConfigSecret(std::string_view text);

// A file on the managed server a route forwards (an SQL file to import, a ZIP to install):
// absolute, without control characters or "." / ".." segments, and inside the site's home
// "/var/www/customers/<user>" by whole segments.
bool isPathInSiteHome(std::string_view linuxUser, std::string_view path);

// The first global option of a WP-CLI or Joomla console line that changes what or where
// it acts ("--path", "--url", "--require", "--exec", "--ssh", "--http", alone or with
// "="), quotes and backslashes taken out first as a shell would; nullopt when none.
std::optional<std::string> refusedCLIOption(std::string_view command);
// Why a WP-CLI or Joomla console line is refused, as the answer's error text; nullopt when
// it may go to the agent: "invalid command" for bytes that are no UTF-8 or a character other
// than the ASCII space, a letter, mark, number, punctuation or symbol (a line break or NUL
// would end the line early or start a second one on the agent's side; Unicode white space,
// separators and invisible format characters such as U+00A0, U+2028 or U+FEFF may split a
// word there unseen; private-use and unassigned code points), "alias not allowed"
// for a word beginning with "@" (a WP-CLI alias runs the command on another site or host;
// words taken as a shell would take them), "option not allowed: <option>" for
// `refusedCLIOption`.
std::optional<std::string> refusedCLICommand(std::string_view command);

// The host of an "http://" or "https://" URL as `services::HostReachesNonPublic` takes it
// (scheme in any case; user info and port taken off; an IPv6 literal in its brackets);
// nullopt for another scheme, an empty host, or a URL with white space or control
// characters.
std::optional<std::string> httpURLHost(std::string_view url);

// An "http://" or "https://" URL an agent downloads from, rewritten with its host in the
// checked ASCII form the agent's own resolver will see: a host with other than ASCII text
// mapped and checked as IDNA ("127\u3002" and circled digits become "127."), letters
// lower-cased. nullopt for another scheme, white space, control characters, a backslash
// anywhere (clients disagree on where it ends the authority), more than one "@", a port
// outside 1-65535, IDNA that does not pass, or a host of other than letters, digits, "-",
// "_" and "." (an IPv6 literal in brackets). Whether the host is public is the caller's.
struct AgentFetchURL {
  std::string url;
  std::string host;  // as `services::HostReachesNonPublic` takes it
};
std::optional<AgentFetchURL> agentFetchURL(std::string_view url);

// A site address a migration or staging copy stores and re-sends ("old_url", "new_url",
// the production URL): http(s), at most kMaxSiteURL bytes, no control characters and no
// blanks.
inline constexpr std::size_t kMaxSiteURL = 2048;
inline constexpr std::string_view kInvalidSiteURL = "Ungültige Adresse (http(s), höchstens 2048 Zeichen, ohne Leerzeichen)";
bool isSiteURL(std::string_view url);
// A push-to-live re-sends both stored addresses (the live "site_url" as the production URL,
// the copy's as the staging URL), which a migration or a refresh from the site wrote:
// "invalid production_url" or "invalid staging_url" for one that is set but no site URL.
std::optional<std::string> refusedPushURLs(std::string_view productionURL, std::string_view stagingURL);

}  // namespace hd::handlers

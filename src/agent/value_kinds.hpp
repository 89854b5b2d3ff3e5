// The kinds of values the panel hands to a managed server, one rule each. Every string field
// of an agent request record declares its kind in its wire table (agent/wire.hpp:
// `field("home_dir", &R::HomeDir, kind::homePath)`), and the client refuses a request whose
// value does not fit before anything is sent: the agent writes these values into shared
// files (the FTP user database, crontabs, the mail server's maps) or passes them as
// arguments, where a line break, a separator or an option would act on other tenants or
// the server itself. Routes keep their friendlier messages; this is the boundary no caller
// (route, importer, restore, clone, migration, worker) can skip.
//
// Every kind has a length bound; an empty value fits every kind (it carries nothing, and
// optional members are sent empty). No value of a text kind holds NUL: the agent's C-side
// readers (inet_pton, crypt, the mail server's maps) would stop there and read a different
// value than the one checked; only a file's own bytes (Content) may. Integer fields may
// declare a kind too (port, file mode).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace hd::agent {

enum class ValueKind : std::uint8_t {
  None,             // undeclared: a string field without a kind is refused
  Word,             // an identifier or option word: letters, digits and "._+,/-", no "..", no leading "-"
  Login,            // a login or account name: letters, digits and "._@+-", no leading "-" or "."
  DNSName,          // a DNS name by label syntax: "_" inside labels, a leading "*." and one final dot allowed
  Host,             // a host to connect to: a host name by label syntax or an address literal, nothing after it
  HostList,         // host names (each as Host) separated by single blanks, as a server_name line takes them
  Address,          // an IP address literal, optionally with a "/prefix"
  Port,             // (integer) 1-65535
  FileMode,         // (integer) permission bits 0-0777: no set-uid, set-gid or sticky bit
  URL,              // an address a server fetches from: scheme allow-list, host as above, no shell characters
  Secret,           // a password, key or token: no control character (C0, DEL, C1, line separators)
  MailPassword,     // a mailbox password: a Secret, and one led by "{SCHEME}" is a hash of that scheme's grammar
  Base64,           // standard Base64 text (keys sent whole)
  Line,             // one line of text: no control character
  Text,             // several lines: LF, TAB and CR before LF allowed, no other control character
  Content,          // a file's own bytes, bounded only in size
  Path,             // an absolute path: the plain-path rule of sites (letters, digits, "._-/~", no ".", "..", "//")
  RelPath,          // a path below a site's folder by the same rule, "/" at its start optional
  FilePath,         // a file of a customer's own: any name without control characters, no ".." segment
  CronSchedule,     // five cron fields in the cron route's rule, normalised
  CronCommand,      // one crontab command as the crontab holds it (`crontabCommand`): no control character but
                    // TAB, no "%" but escaped "\%" (cron's line break else)
  MailAddress,      // local@domain: local part without leading, trailing or double dots
  MailDestination,  // mail addresses on public domain names joined by plain ",": no blank, no empty entry
  GitRef,           // a branch by git's check-ref-format rules, none of the characters a shell acts on
  SieveScript,      // a mailbox's Sieve script: text whose extensions neither run programs nor leave the mailbox
  ConfigText,       // one line of an application's own text (a site title, a shop or person's name): the
                    // agent hands it to the application's installer, which writes it into its configuration
                    // or database encoded as that target reads it, as the agent's database routes take a
                    // password: quotes, backslash, "$" and braces are plain text; no control character
  ConfigSecret,     // a password an application's installer writes into its configuration, encoded there as
                    // the text kind: no control character (one rule with the database routes' passwords)
  AppCommand,       // a unit file's command line as the unit file holds it (`unitFileCommand`): no control
                    // character, no "%" but doubled ("%%", a specifier else), no trailing "\", no leading "@",
                    // "-", ":", "+" or "!" (an executable prefix; "+" and "!" leave the user)
  SenderList,       // mail senders ("a@b", "@b", "*@b") joined by a plain ",": no blank, control or empty entry,
                    // at most kMaxSenderListEntries
  PersonAddress,    // a person's mail address by the routes' one rule (core/mail_address.hpp), sent with its
                    // domain in ASCII: a certificate account's contact, an application's administrator
};

struct Kind {
  ValueKind is = ValueKind::None;
  std::uint32_t max = 0;       // bytes of a text, 0 for numbers
  std::uint32_t maxItems = 0;  // entries of a list field; 0 leaves the list unbounded
};

// An application's title or name: 255 characters, in the bytes they may take in UTF-8.
inline constexpr std::uint32_t kConfigTextBytes = 4 * 255;

// Entries of a sender list (the spam settings route's bound).
inline constexpr std::size_t kMaxSenderListEntries = 1000;

namespace kind {
inline constexpr Kind word{ValueKind::Word, 255};
inline constexpr Kind login{ValueKind::Login, 128};
inline constexpr Kind dnsName{ValueKind::DNSName, 255};
inline constexpr Kind host{ValueKind::Host, 253};
// The panel's own names and every reseller's branding domain share one list.
inline constexpr Kind hostList{ValueKind::HostList, 64 * 1024};
inline constexpr Kind address{ValueKind::Address, 49};
inline constexpr Kind port{ValueKind::Port, 0};
inline constexpr Kind fileMode{ValueKind::FileMode, 0};
inline constexpr Kind url{ValueKind::URL, 2048};
// A password users give is bounded in characters (kMaxPasswordCharacters); these bounds are
// the bytes so many characters take in UTF-8.
inline constexpr Kind secret{ValueKind::Secret, 512};
// As long as a user's password, and a SHA512-CRYPT hash with its rounds and scheme prefix.
inline constexpr Kind mailPassword{ValueKind::MailPassword, 512};
inline constexpr Kind path{ValueKind::Path, 255};
inline constexpr Kind relPath{ValueKind::RelPath, 255};
inline constexpr Kind filePath{ValueKind::FilePath, 4096};
inline constexpr Kind cronSchedule{ValueKind::CronSchedule, 256};
inline constexpr Kind cronCommand{ValueKind::CronCommand, 1000};
inline constexpr Kind mailAddress{ValueKind::MailAddress, 254};
// Bounded as written: a domain in Unicode takes up to four bytes a character.
inline constexpr Kind personAddress{ValueKind::PersonAddress, 4 * 254};
inline constexpr Kind mailDestination{ValueKind::MailDestination, 4096};
inline constexpr Kind gitRef{ValueKind::GitRef, 255};
inline constexpr Kind text{ValueKind::Text, 64 * 1024};
inline constexpr Kind sieveScript{ValueKind::SieveScript, 64 * 1024};
constexpr Kind line(std::uint32_t max) { return {ValueKind::Line, max}; }
constexpr Kind configText(std::uint32_t max) { return {ValueKind::ConfigText, max}; }
constexpr Kind configSecret(std::uint32_t max) { return {ValueKind::ConfigSecret, max}; }
constexpr Kind appCommand(std::uint32_t max) { return {ValueKind::AppCommand, max}; }
// A site application's command line as the site requests send it.
inline constexpr Kind siteAppCommand = appCommand(1024);
// The spam filter's sender lists: at most 1,000 entries of an address's length.
inline constexpr Kind senderList{ValueKind::SenderList, 1000 * 255};
constexpr Kind multiLine(std::uint32_t max) { return {ValueKind::Text, max}; }
constexpr Kind content(std::uint32_t max) { return {ValueKind::Content, max}; }
constexpr Kind secretOf(std::uint32_t max) { return {ValueKind::Secret, max}; }
constexpr Kind base64(std::uint32_t max) { return {ValueKind::Base64, max}; }
constexpr Kind wordOf(std::uint32_t max) { return {ValueKind::Word, max}; }
// A list field: each entry of kind `k`, at most `n` entries.
constexpr Kind items(Kind k, std::uint32_t n) {
  k.maxItems = n;
  return k;
}
}  // namespace kind

// Every kind but None, for tables over all of them.
std::span<const ValueKind> allValueKinds();
std::string_view valueKindName(ValueKind k);

// Why `value` does not fit `k` (a short English text naming the rule), or nullopt.
std::optional<std::string> refuseValue(Kind k, std::string_view value);
// The same for an integer field that declares a kind; an undeclared one always fits.
std::optional<std::string> refuseNumber(Kind k, std::int64_t value);

// Error kind of a request the client refused for one of its values; the text names the field:
// "agent: value of \"home_dir\" refused: ...". Making one notes the field in the request's
// scope, so a route that answers the failure as a server fault answers 400 naming it.
inline constexpr std::string_view kValueRefused = "agent value refused";
Error valueRefusal(std::string_view field, std::string_view why);
// The field a refusal names ("" for other errors).
std::string refusedField(const Error& e);

// ---- the rules the kinds are made of, shared with the routes and the import ----

// A password a user gives (database users, installers' databases, mailboxes, application
// users): no control character, valid UTF-8, at most kMaxPasswordCharacters characters,
// counted as characters as the messages state them ("128 Zeichen"). The one rule of every
// route that passes a user's password on, so a password one route takes the next takes too.
inline constexpr std::size_t kMaxPasswordCharacters = 128;
bool isPasswordText(std::string_view password);

// No C0 control, DEL, C1 control (U+0080..U+009F) or line/paragraph separator (U+2028,
// U+2029), and valid UTF-8.
bool isControlFree(std::string_view text);
// A plain path inside a site: begins with "/", at most 255 characters of letters, digits and
// "._-/~", no "..", no "." segment and no empty one ("//").
bool isPlainSitePath(std::string_view path);
// The plain-path rule without its length bound or the leading "/": letters, digits and
// "._-/~", no "..", no "." segment and no empty one ("//").
bool hasPlainPathCharacters(std::string_view path);
// Labels joined by single dots, each 1 to 63 letters, digits or hyphens, neither beginning
// nor ending with a hyphen (RFC 1123 host names; no length limit on the whole).
bool isHostLabelSequence(std::string_view name);
// An IPv4 or IPv6 address literal (IPv6 without brackets), the whole value read: a NUL
// ends nothing.
bool isAddressLiteral(std::string_view text);
// A host as a connection names it: a label sequence of at most 253 characters, not all its
// last label digits and no numeric form the resolver reads as an address ("0x7f000001"), or
// an address literal (IPv6 also in brackets); nothing before or after.
bool isHostName(std::string_view host);
// local@domain: a local part of 1 to 64 of "a-zA-Z0-9._%+-" without a dot at its start or end
// or two in a row, and a domain of labels (at most 253 characters).
bool isMailAddress(std::string_view address);
// How a value of kind PersonAddress travels: its domain in ASCII (IDNA), or the value as it
// stands when it has no ASCII form (the check refuses it).
std::string personAddressOnWire(std::string_view address);
// A mail address whose domain is a public DNS name: at least two labels, the last with a
// letter, never "localhost" or a name below it, never an address literal.
bool isPublicMailAddress(std::string_view address);
// A branch name as `git check-ref-format --branch` takes it: no component beginning with "."
// or ending with ".lock", no "..", "@{", "//", no leading or trailing "/", no trailing ".",
// not "@" or "HEAD", not beginning with "-", no blank, control character (C1 and the line
// separators too, valid UTF-8) or any of ~^:?*[\ ; and none of the characters a shell acts
// on (;$`|&<>'"()). Empty passes (the default branch).
bool isGitRef(std::string_view branch);
// Whether a password begins with a "{SCHEME}" prefix, after any white space or invisible mark
// of Unicode's (blank, NBSP, U+3000, BOM, zero-width space): the mail storage reads such a
// value as a hash of that scheme, not as a password to hash.
bool readsAsPasswordHash(std::string_view password);
// Why a "{SCHEME}hash" value is no hash the mail storage's passwd-file can hold, or nullopt:
// a scheme name of letters, digits, "." and "-"; a hash of no ":", blank or control character;
// for the crypt schemes ("CRYPT", "*-CRYPT") "$id$salt$hash" (bcrypt "$2y$cost$…", SHA's
// "rounds=N$" too) of the crypt alphabet, or DES crypt's 13 characters.
std::optional<std::string> refusePasswordHash(std::string_view value);
// Why a mailbox's Sieve script may not be installed, or nullopt: text as `kind::text` reads
// it; every extension it requires one of the mail filters' own (no "vnd.dovecot.pipe",
// "vnd.dovecot.execute", "vnd.dovecot.filter", "extprograms", "include", ...), so nothing runs
// a program or reads another script; every folder a "fileinto" names stays in the mailbox
// (no ".." segment, not beginning with "/" or "~"). Comments, strings and "text:" blocks are
// read as Sieve reads them.
// A "redirect", "fileinto", "vacation :from" or ":addresses" argument built at run time
// ("${…}": variables, match groups, encoded characters) is refused, and every address a
// "redirect" sends to or "vacation :from" names is a public mail address.
std::optional<std::string> refuseSieveScript(std::string_view script);
// The addresses a script (one refuseSieveScript passes) sends to ("redirect") and sends as
// ("vacation :from"), for the checks that need the panel's data: the forwarder rule's.
struct SieveAddresses {
  std::vector<std::string> redirects;
  std::vector<std::string> senders;
};
SieveAddresses sieveAddresses(std::string_view script);
// The characters a shell acts on (git refs and URLs refuse them).
inline constexpr std::string_view kShellCharacters = ";$`|&<>'\"()\\";

// One field of a cron schedule at its position (0 minute, 1 hour, 2 day of month, 3 month,
// 4 weekday): "*", "*/n", "n" or "n,m,...", "a-b", "a-b/n", every number inside the field's
// range and a range not reversed (a step from 1 to the field's highest value); names and "?"
// do not pass. Linear in the field's length.
bool isValidCronField(std::string_view field, int position);
inline constexpr std::size_t kMaxCronScheduleLength = 256;
// At most kMaxCronScheduleLength characters; exactly five fields separated by runs of
// white space, each a valid field.
bool isValidCronSchedule(std::string_view schedule);
// The schedule's fields joined by single blanks ("0  3\t* * *" -> "0 3 * * *").
std::string normalizedCronSchedule(std::string_view schedule);
inline constexpr std::size_t kMaxCronCommandLength = 1000;
// A command as the crontab line holds it: each "%" cron would read as a line break fed to
// the command written "\%" (cron reads it as "%"); a "\%" already written so stays, as in
// any crontab ("date +\%F" and "date +%F" both run "date +%F").
std::string crontabCommand(std::string_view command);
// Whether `command` is a crontab command as it stands: no "%" cron cuts at, no control
// character but TAB, at most kMaxCronCommandLength bytes.
bool isCrontabCommand(std::string_view command);
// A command a user may give (the cron routes'): its crontab form fits (`isCrontabCommand`).
bool isInstallableCronCommand(std::string_view command);
// A command as a unit file holds it: every "%" doubled (systemd reads "%%" as "%").
std::string unitFileCommand(std::string_view command);

}  // namespace hd::agent

// The stored password forms of a Plesk server and what the import makes of them: the plain
// password, a hash the mail server takes over ("{SCHEME}hash"), or a reset. Encrypted values
// ("$AES-128-CBC$<iv>$<ciphertext>", standard Base64) open with the source's 16-byte key,
// which lives only in the analysis's memory.
#pragma once
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hd::services::plesk {

inline constexpr std::size_t kPleskKeySize = 16;

// Not empty, and led by neither "$" nor "{".
bool IsPlainPassword(std::string_view value);

struct MailHashOutcome {
  std::string dovecotHash;
  bool needsReset = false;
};
// For a value that is not plain: "$1$…", "$5$…" and "$6$…" get their Dovecot scheme, ""
// needs a reset, anything else (braced schemes, bcrypt, "$1$" alone) is carried unchanged.
MailHashOutcome ClassifyMailPassword(std::string_view value);

// A plain mailbox password as the mail storage's own hash, "{SHA512-CRYPT}$6$salt$hash", for a
// password the storage would read as a hash if it were handed over plain ("{Tr0ub4dor}&3").
Result<std::string> mailStorageHash(std::string_view plain);

// The plain text of an encrypted value; `key` holds at least 16 bytes (the first 16 are used).
Result<std::string> DecryptPleskPassword(std::string_view value, std::string_view key);

struct MailPasswordOutcome {
  std::string plain;
  std::string dovecotHash;
  bool needsReset = false;
};
// A key shorter than 16 bytes counts as none; an encrypted value that does not open needs a reset.
MailPasswordOutcome ClassifyMailPasswordWithKey(std::string_view value, std::string_view key);

struct PasswordOutcome {
  std::string password;
  bool needsReset = false;
};
// Encrypted values opened, plain ones kept, every hash a reset.
PasswordOutcome DecryptOrResetPassword(std::string_view value, std::string_view key);

// The outcome of each kind of account read over SSH, from its password column and, for
// mailboxes and database users, the type of its account row ("sym", "plain", ...). A column
// that reads NULL is empty.
MailPasswordOutcome mailboxPasswordOutcome(std::string_view value, std::string_view type, std::string_view key);
PasswordOutcome databasePasswordOutcome(std::string_view value, std::string_view type, std::string_view key);
PasswordOutcome ftpPasswordOutcome(std::string_view value);

// The source key from the output of reading /etc/psa/private/secret_key: at least 16 bytes of
// output, trailing line ends, tabs and blanks stripped, the first 16 bytes kept; else "".
std::string sourceKeyFromOutput(std::string_view output);

}  // namespace hd::services::plesk

// Personal API keys: every signed-in user lists, creates and deletes keys of their own
// (GET/POST "/api/v1/auth/api-keys", DELETE "/api/v1/auth/api-keys/:id").
//
// A key is "vhd_" and 64 lower-case hex digits (32 random bytes), 68 characters. It is
// answered once, by Create; the row keeps only the lower-case SHA-256 hex of the whole key
// (the guard's lookup, middleware/auth.hpp) and its first 20 characters for recognition.
// The owner is the user id of the caller's claims, so a key made while impersonating
// belongs to the impersonated user. Deleting someone else's key answers 404 like a key
// that does not exist.
#pragma once
#include <string>

#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

inline constexpr std::string_view kAPIKeyPrefix = "vhd_";
inline constexpr std::size_t kAPIKeyShownPrefix = 20;

struct NewAPIKey {
  std::string key;     // the text handed to the user
  std::string prefix;  // its first 20 characters
  std::string hash;    // lower-case SHA-256 hex of the key
};
// Makes a key from 32 bytes of the secure random source.
Result<NewAPIKey> generateAPIKey();

class ApiKeyHandler {
 public:
  explicit ApiKeyHandler(db::DB db) : db_(std::move(db)) {}

  void List(http::Context& c);
  void Create(http::Context& c);
  void Delete(http::Context& c);

 private:
  db::DB db_;
};

}  // namespace hd::handlers

// LogoUploadHandler: the panel's and the resellers' logos, stored in one directory and
// served publicly from "/api/v1/logos/:filename" (outside the "/api/v1" guards).
//
// A logo is stored as its owner's base name ("panel-logo", "reseller-<id>-logo") plus the
// extension of its type (handlers/common/logo_type.hpp). storeLogo writes a temporary file
// in the directory and renames it into place before the base name's other extensions are
// removed, so a failed upload leaves the previous logo in place; uploads of one base name
// are serialised. The recorded URL ("panel_logo_url", a reseller's branding_logo_url)
// changes only after the file is in place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/db.hpp"
#include "handlers/common/tables.hpp"
#include "http/context.hpp"

namespace hd::handlers {

inline constexpr std::string_view kLogoDir = "/var/lib/velmora-hostdeck/uploads/logos";
inline constexpr std::string_view kLogoURLPrefix = "/api/v1/logos/";
// The upload route's body limit (2 MiB and 512 bytes for the multipart framing) and the
// largest logo file.
inline constexpr std::size_t kLogoBodyLimit = 2'097'664;
inline constexpr std::uint64_t kLogoFileLimit = 2'097'152;

class LogoUploadHandler {
 public:
  // Creates `dir` with its parents (mode 0755); a failure shows only when a logo is stored.
  explicit LogoUploadHandler(db::DB db, std::string dir = std::string(kLogoDir));

  void ServeLogo(http::Context& c);
  // Multipart field "logo" (the routes take their body as a stream, kLogoBodyLimit).
  void AdminUploadLogo(http::Context& c);
  void ResellerUploadLogo(http::Context& c);

  const std::string& dir() const { return dir_; }

  // Stores `content` as the logo of `baseName` and returns its public URL. Error: the
  // system error's text (the previous logo stays).
  Result<std::string> storeLogo(std::string_view baseName, const LogoType& type, std::string_view content);

 private:
  std::shared_ptr<std::mutex> lockFor(std::string_view baseName);
  // Reads, checks and stores the upload; the URL, or nullopt once the failure is answered.
  std::optional<std::string> handleUpload(http::Context& c, std::string_view baseName);

  db::DB db_;
  std::string dir_;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
};

}  // namespace hd::handlers

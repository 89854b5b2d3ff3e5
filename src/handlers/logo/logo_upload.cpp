// The logo uploads: one multipart field "logo" of at most 2 MiB in a body of at most
// 2 MiB and 512 bytes, typed by its content (SVG by its name), stored by storeLogo, then
// its URL recorded for the panel or the calling reseller.
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/clock.hpp"

#include "core/log.hpp"
#include "handlers/common/logo_type.hpp"
#include "handlers/logo/logo.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "http/multipart.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {
namespace {
namespace logoup {

constexpr std::string_view kNeedFile = "Logo-Datei erforderlich (Feld: logo)";
constexpr std::string_view kURLNotSaved = "Logo-URL konnte nicht gespeichert werden";

// The text goes into the envelope's error field and the message stays empty.
void refuseUpload(http::Context& c, int status, std::string_view error) { http::Failure(c, status, error, ""); }

}  // namespace logoup
}  // namespace

// Runs from the cheapest check to the dearest: field present, size, content read into memory,
// type, then storage. Each refusal is answered here, so a caller that gets nullopt must return
// without writing a second answer.
std::optional<std::string> LogoUploadHandler::handleUpload(http::Context& c, std::string_view baseName) {
  // A logo past the form reader's memory share is spilled like any upload.
  http::MultipartOptions opts;
  opts.tempDir = dir_;
  auto form = http::ReadMultipartForm(c.BodyStream(), c.GetHeader("Content-Type"), opts);
  // Points into the parsed form, which therefore has to live until the content has been copied. It
  // stays null when the form could not be read or has no "logo" field, and both cases get the same
  // 400.
  const http::FormFile* file = nullptr;
  if (form) {
    auto files = form->FilesOf("logo");
    // With several files in the field, the first is used and the others are ignored.
    if (!files.empty()) file = files.front();
  }
  if (!file) {
    logoup::refuseUpload(c, 400, logoup::kNeedFile);
    return std::nullopt;
  }
  // A file of exactly 2,097,152 bytes passes and one byte more is refused. The check comes before
  // the copy, so the reserve below never asks for more than 2 MiB.
  if (file->size > kLogoFileLimit) {
    logoup::refuseUpload(c, 400, "Logo darf maximal 2 MB groß sein");
    return std::nullopt;
  }
  std::string content;
  content.reserve(file->size);
  // The content is gathered chunk by chunk, and returning true asks for the next one.
  if (auto st = file->CopyTo([&](std::string_view chunk) {
        content.append(chunk);
        return true;
      });
      !st) {
    logoup::refuseUpload(c, 500, st.error().msg);
    return std::nullopt;
  }
  // The type is judged from at most the first 512 bytes; a shorter file is passed whole, as substr
  // stops at the end.
  auto type = detectLogoType(std::string_view(content).substr(0, 512), file->filename);
  if (!type) {
    logoup::refuseUpload(c, 400, "Nur PNG, JPG, WebP und SVG erlaubt");
    return std::nullopt;
  }
  auto url = storeLogo(baseName, *type, content);
  if (!url) {
    logoup::refuseUpload(c, 500, url.error().msg);
    return std::nullopt;
  }
  return *url;
}

void LogoUploadHandler::AdminUploadLogo(http::Context& c) {
  auto url = handleUpload(c, "panel-logo");
  if (!url) return;
  // Runs only once the file is stored, so a refused upload leaves the recorded URL untouched.
  if (auto st = upsertSetting(db_, "panel_logo_url", *url); !st) {
    log::error("failed to save panel logo url", {{"error", st.error()}});
    return logoup::refuseUpload(c, 500, logoup::kURLNotSaved);
  }
  log::info("admin logo uploaded", {{"url", *url}});
  http::Success(c, 200, boost::json::object{{"url", *url}}, "Logo hochgeladen");
}

void LogoUploadHandler::ResellerUploadLogo(http::Context& c) {
  const auto* claims = http::GetClaims(c);
  if (!claims) return logoup::refuseUpload(c, 401, "not authenticated");
  // The reseller is found through the logged-in user's ID and not through anything in the request,
  // so callers reach only their own logo.
  auto reseller = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!reseller) return logoup::refuseUpload(c, 404, "reseller not found");
  // The row's ID keeps resellers' files and upload locks apart: ID 7 stores under
  // "reseller-7-logo".
  auto url = handleUpload(c, fmt::format("reseller-{}-logo", reseller->ID));
  if (!url) return;
  // Sets just these two columns, so changes made to the reseller's other fields during the upload
  // are not overwritten by the row read earlier.
  auto updated = db_.exec("UPDATE resellers SET branding_logo_url = $1, updated_at = $2 WHERE id = $3",
                          {*url, hd::now(), reseller->ID});
  if (!updated) {
    log::error("failed to save reseller logo url", {{"error", updated.error()}, {"reseller_id", reseller->ID}});
    return logoup::refuseUpload(c, 500, logoup::kURLNotSaved);
  }
  log::info("reseller logo uploaded", {{"reseller_id", reseller->ID}, {"url", *url}});
  http::Success(c, 200, boost::json::object{{"url", *url}}, "Logo hochgeladen");
}

}  // namespace hd::handlers

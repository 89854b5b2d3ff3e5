// The catalogue routes of ExtensionHandler: the index with each entry's state, and the
// install of an archive from the catalogue.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/stream_parser.hpp>

#include <map>

#include "core/log.hpp"
#include "extensions/catalogue.hpp"
#include "extensions/registry.hpp"
#include "handlers/extension/extension.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/panel.hpp"
#include "services/http_client.hpp"
#include "services/http_pull.hpp"

namespace hd::handlers {

struct installFromURLRequest {
  std::string URL;
};
HD_BINDING(installFromURLRequest, (URL, "url", "required"))

namespace {
namespace catx {

namespace json = boost::json;

constexpr int kMaxRedirects = 10;

// Shared by the index fetch and the archive download, which pass their own time-outs. The body cap
// is not set here: AdminMarketplace adds it, since only the index is read into memory as one body.
services::HTTPCallOptions callOptions(const CatalogueOptions& o, std::chrono::milliseconds timeout) {
  services::HTTPCallOptions c;
  c.timeout = timeout;
  c.maxRedirects = kMaxRedirects;
  // A hop to plain http would let anyone on the path swap code the panel later runs.
  c.httpsRedirectsOnly = true;
  c.caBundlePEM = o.caBundlePEM;
  return c;
}

// "https://host/" -> "host".
std::string hostOf(std::string_view base) {
  if (base.starts_with("https://")) base.remove_prefix(8);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// The first JSON value of the body (what follows it is not read).
std::optional<json::value> firstValue(std::string_view body) {
  // A stream parser stops at the end of the first value, where json::parse would reject a body
  // with anything but white space after it.
  json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 is complete only once the input is known to end, so finish has to say
  // so. For a body cut inside an object, or an empty one, finish reports an error and the result
  // is nullopt.
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return std::nullopt;
  return p.release();
}

}  // namespace catx
}  // namespace

// A catalogue that can't be reached or read still answers 200 with an empty list, and only the
// message tells the two cases apart, so the page can be shown without it.
void ExtensionHandler::AdminMarketplace(http::Context& c) {
  auto opts = catx::callOptions(catalogue_, catalogue_.indexTimeout);
  opts.bodyCap = catalogue_.indexBodyCap;
  auto resp = services::HTTPClient(opts).Do({.method = "GET", .url = catalogue_.base + "index.json", .headers = {}, .body = {}});
  if (!resp) {
    log::warn("extensions: failed to fetch marketplace", {{"error", resp.error()}});
    return http::Success(c, 200, boost::json::array{}, "Marketplace nicht erreichbar");
  }
  // A body cut at the cap is no index.
  auto index = resp->truncated ? std::nullopt : catx::firstValue(resp->body);
  // Points into index, which must therefore outlive the loop below. It stays null when
  // "extensions" is missing; that and a JSON null count as an empty catalogue, while a text,
  // number or object there makes the index invalid.
  const boost::json::value* list = nullptr;
  bool valid = index && index->is_object();
  if (valid) {
    list = index->as_object().if_contains("extensions");
    valid = !list || list->is_null() || list->is_array();
  }
  if (!valid) return http::Success(c, 200, boost::json::array{}, "Marketplace-Daten ungültig");

  // If the rows can't be read, the map stays empty and the entries are shown as not installed
  // instead of failing the route.
  std::map<std::string, bool> enabled;  // installed extensions: id -> enabled
  if (auto rows = db_.list<models::Extension>())
    for (const auto& e : *rows) enabled[e.ID] = e.Enabled;
  boost::json::array out;
  if (list && list->is_array()) {
    for (const auto& v : list->as_array()) {
      if (!v.is_object()) continue;  // nothing to show for a text, number or null
      // Works on a copy, so the catalogue's own fields pass through unchanged. The three state
      // fields are assigned afterwards and replace any of the same name that the catalogue sent.
      boost::json::object entry = v.as_object();
      const auto* idv = entry.if_contains("id");
      std::string id = idv && idv->is_string() ? std::string(idv->as_string()) : std::string();
      auto it = enabled.find(id);
      bool installed = it != enabled.end();
      entry["installed"] = installed;
      entry["enabled"] = installed && it->second;
      // Asks the registry and not the row: an extension that is enabled but not running shows
      // "enabled" true and "healthy" false.
      entry["healthy"] = installed && registry_->GetRunning(id) != nullptr;
      out.emplace_back(std::move(entry));
    }
  }
  http::Success(c, 200, std::move(out), "OK");
}

// Downloads and unpacks in one pass: the unpacker pulls each piece through source, so this handler
// never holds the archive as a whole.
void ExtensionHandler::AdminInstallFromURL(http::Context& c) {
  installFromURLRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "URL fehlt");
  // Byte for byte: the scheme, the host's case and the slash behind it count.
  if (!req.URL.starts_with(catalogue_.base))
    return http::Failure(c, 400, "invalid_source", "Nur Extensions von " + catx::hostOf(catalogue_.base) + " erlaubt");

  auto opts = catx::callOptions(catalogue_, catalogue_.installTimeout);
  services::HTTPClient client(opts);
  auto body = services::HTTPBodyReader::start(client, {.method = "GET", .url = req.URL, .headers = {}, .body = {}}, opts);
  // The status is checked before the first piece is pulled, so an error page is refused as a
  // failed download and never reaches the unpacker.
  auto status = body->head();
  if (!status) return http::Failure(c, 502, status.error().msg, "Download fehlgeschlagen");
  if (*status != 200) return http::Failure(c, 502, fmt::format("HTTP {}", *status), "Download fehlgeschlagen");

  // Holds body by reference, so the reset below may come only after InstallFromArchive has
  // returned.
  services::ArchiveSource source = [&body] { return body->next(); };
  // A small gzip can unpack to far more than was downloaded, so the bounds apply to the entries
  // and bytes that come out, not to the transfer.
  services::UnpackLimits limits{.maxEntries = catalogue_.maxEntries, .maxBytes = catalogue_.maxBytes};
  auto id = extensions::InstallFromArchive(db_, encKey_, registry_->options().extensionRoot, source, limits);
  body.reset();  // the download ends here on every path
  if (!id) {
    using K = services::ArchiveFailure::Kind;
    const std::string& d = id.error().detail;
    // Faults in the archive answer 400, faults while writing or registering it 500. There is no
    // default: a new kind needs its own case, or control would leave the switch and reach *id,
    // which holds no value here.
    switch (id.error().kind) {
      case K::InvalidGzip: return http::Failure(c, 400, "invalid_gzip", "Ungültiges Paket");
      case K::InvalidTar: return http::Failure(c, 400, "invalid_tar", "Ungültiges Paket: " + d);
      case K::FlatArchive:
        return http::Failure(c, 400, "flat_archive",
                             "Paket muss ein Unterverzeichnis enthalten (ext-id/manifest.json), nicht direkt manifest.json im Root");
      case K::MkdirFailed: return http::Failure(c, 500, "mkdir_failed", "Verzeichnis anlegen fehlgeschlagen: " + d);
      case K::WriteFailed: return http::Failure(c, 500, "write_failed", "Datei schreiben fehlgeschlagen: " + d);
      case K::TooLarge: return http::Failure(c, 400, "archive_too_large", "Paket zu groß");
      case K::NoManifest: return http::Failure(c, 400, "no_manifest", "Kein manifest.json im Paket");
      case K::InstallFailed: return http::Failure(c, 500, d, "Installation fehlgeschlagen: " + d);
    }
  }
  log::info("extensions: installed from marketplace", {{"id", *id}, {"url", req.URL}});
  http::Success(c, 200, boost::json::object{{"id", *id}}, "Extension installiert");
}

}  // namespace hd::handlers

// One-shot import routes: a source analysed into a plan the client reviews, and a plan sent
// back executed in one call. Nothing is stored between the two.
#include <boost/json/value.hpp>

#include "extensions/archive.hpp"

#include "core/crypto.hpp"
#include "handlers/import/import.hpp"
#include "handlers/import/import_internal.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "http/multipart.hpp"
#include "services/importer/plesk/analyze_ssh.hpp"
#include "services/importer/plesk/backup.hpp"

namespace hd::handlers {

namespace json = boost::json;
namespace plesk = services::plesk;
using importh::refuse;

struct analyzeSSHRequest {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string PrivateKeyB64;
};
HD_BINDING(analyzeSSHRequest, (Host, "host", "required"), (Port, "port", ""), (User, "user", "required"),
           (Password, "password", ""), (PrivateKeyB64, "private_key_b64", ""))

struct enhanceAnalyzeAPIRequest {
  std::string PanelURL;
  std::string APIToken;
  std::string OrgID;
};
HD_BINDING(enhanceAnalyzeAPIRequest, (PanelURL, "panel_url", "required"), (APIToken, "api_token", "required"),
           (OrgID, "org_id", "required"))

struct executeRequest {
  json::value Plan;
  std::optional<bool> SendNotifications;  // absent or null: true
};
HD_BINDING(executeRequest, (Plan, "plan", ""), (SendNotifications, "send_notifications", ""))

namespace importh {

Error enhanceUnavailable() {
  return Error("the Enhance importer is not available in this build", std::string(kEnhancePending));
}

// pending: import — enhance analysis over SSH (enhance::AnalyzeSSH, then
// convertEnhancePlanToPlesk for a session's plan).
Result<plesk::ImportPlan> enhanceSessionPlanSSH(const services::importer::HostKeyStore&, const CancelToken&,
                                                std::string_view, std::string_view, std::string_view,
                                                std::string_view, std::string_view) {
  return std::unexpected(enhanceUnavailable());
}

// pending: import — enhance API analysis (enhance::AnalyzeAPI, then convertEnhancePlanToPlesk).
Result<plesk::ImportPlan> enhanceSessionPlanAPI(const CancelToken&, std::string_view, std::string_view,
                                                std::string_view) {
  return std::unexpected(enhanceUnavailable());
}

}  // namespace importh

namespace {

// The key of an analysis body: Base64 of a PEM private key, checked before any connection.
std::optional<std::string> importKeyFromBody(const std::string& b64, std::string& key) {
  if (b64.empty()) return std::nullopt;
  auto decoded = crypto::base64StdDecode(b64);
  if (!decoded) return std::string("invalid base64 for private_key_b64");
  if (decoded->find("-----BEGIN ") == std::string::npos ||
      decoded->find("-----END ") == std::string::npos)
    return std::string("private_key_b64 enthält keinen gültigen PEM-Block");
  key = std::move(*decoded);
  return std::nullopt;
}

void importAnswerPlan(http::Context& c, Result<plesk::ImportPlan> plan) {
  if (!plan && plan.error().is(importh::kEnhancePending)) return refuse(c, 500, plan.error().msg);
  if (!plan) return refuse(c, 422, plan.error().msg);
  auto data = importh::planAnswer(*plan);
  if (!data) return refuse(c, 500, data.error().msg);
  http::Success(c, 200, std::move(*data), "Plan erstellt");
}

}  // namespace

void ImportHandler::PleskAnalyzeUpload(http::Context& c) {
  auto boundary = http::MultipartBoundary(c.GetHeader("Content-Type"));
  if (!boundary) return refuse(c, 400, "backup file required");
  http::MultipartReader form(c.BodyStream(), *boundary);
  http::PartHead part;
  std::optional<Error> bodyError;
  for (;;) {
    auto more = form.Next(part);
    if (!more) {
      bodyError = more.error();
      break;
    }
    if (!*more) break;
    if (part.name == "backup" && part.filename) break;
  }
  auto bodyFailed = [&](const Error& e) {
    // Over the limit or abandoned: the engine answers (413, 400) or the client is gone.
    if (e.is(http::kBodyTooLarge) || e.is(http::kBodyMalformed) || e.is(http::kBodyIncomplete)) return;
    refuse(c, http::IsMultipartError(e) ? 400 : 500, e.msg);
  };
  if (bodyError) return bodyFailed(*bodyError);
  if (part.name != "backup" || !part.filename) return refuse(c, 400, "backup file required");

  // The part goes straight to the analysis as it arrives.
  std::string buf(256 * 1024, '\0');
  std::optional<Error> readError;
  extensions::ArchiveSource source = [&]() -> Result<std::string_view> {
    auto n = form.Read(buf.data(), buf.size());
    if (!n) {
      readError = n.error();
      return std::unexpected(n.error());
    }
    return std::string_view(buf.data(), *n);
  };
  plesk::BackupOptions opts;
  opts.keepDumpContents = false;
  auto plan = plesk::AnalyzeBackup(source, opts, c.Request().cancel);
  if (readError) return bodyFailed(*readError);
  importAnswerPlan(c, std::move(plan));
}

void ImportHandler::PleskAnalyzeSSH(http::Context& c) {
  analyzeSSHRequest req;
  if (auto st = http::bindJSON(c, req); !st) return refuse(c, 400, st.error().msg);
  std::string key;
  if (auto why = importKeyFromBody(req.PrivateKeyB64, key)) return refuse(c, 400, *why);
  importAnswerPlan(c, plesk::AnalyzeSSH(*hostKeys_, c.Request().cancel, req.Host, req.Port, req.User, req.Password,
                                        key));
}

void ImportHandler::PleskExecute(http::Context& c) {
  executeRequest req;
  if (auto st = http::bindJSON(c, req); !st) return refuse(c, 400, st.error().msg);
  plesk::ImportPlan plan;
  if (!req.Plan.is_null()) {
    auto parsed = plesk::planFromJSON(req.Plan);
    if (!parsed) return refuse(c, 400, parsed.error().msg);
    plan = std::move(*parsed);
  }
  plesk::Executor ex(db_, resolver_->DefaultServerClient(), mailer_, panelBaseURL_);
  ex.SendNotifications = req.SendNotifications.value_or(true);
  auto result = ex.Execute(c.Request().cancel, plan);
  auto data = plesk::toJSON(result);
  if (!data) return refuse(c, 500, data.error().msg);
  http::Success(c, 200, std::move(*data), "Import abgeschlossen");
}

void ImportHandler::EnhanceAnalyzeSSH(http::Context& c) {
  analyzeSSHRequest req;
  if (auto st = http::bindJSON(c, req); !st) return refuse(c, 400, st.error().msg);
  std::string key;
  if (auto why = importKeyFromBody(req.PrivateKeyB64, key)) return refuse(c, 400, *why);
  // pending: import — enhance analysis over SSH (enhance::AnalyzeSSH), answered with the
  // Enhance plan itself.
  refuse(c, 500, importh::enhanceUnavailable().msg);
}

void ImportHandler::EnhanceAnalyzeAPI(http::Context& c) {
  enhanceAnalyzeAPIRequest req;
  if (auto st = http::bindJSON(c, req); !st) return refuse(c, 400, st.error().msg);
  // pending: import — enhance API analysis (enhance::AnalyzeAPI), answered with the Enhance
  // plan itself.
  refuse(c, 500, importh::enhanceUnavailable().msg);
}

void ImportHandler::EnhanceExecute(http::Context& c) {
  executeRequest req;
  if (auto st = http::bindJSON(c, req); !st) return refuse(c, 400, st.error().msg);
  // pending: import — enhance execution (the Enhance plan's JSON form and enhance::Executor,
  // built from resolver_->DefaultServerClient() like the Plesk executor).
  refuse(c, 500, importh::enhanceUnavailable().msg);
}

}  // namespace hd::handlers

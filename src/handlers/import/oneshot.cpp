// One-shot import routes: a source analysed into a plan the client reviews, and a plan sent
// back executed in one call. Nothing is stored between the two.
#include <boost/json/value.hpp>

#include "services/archive.hpp"

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "handlers/import/import.hpp"
#include "handlers/import/import_internal.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "http/multipart.hpp"
#include "services/importer/enhance/analyze_ssh.hpp"
#include "services/importer/enhance/api_client.hpp"
#include "services/importer/enhance/convert.hpp"
#include "services/importer/enhance/executor.hpp"
#include "services/importer/plesk/analyze_ssh.hpp"
#include "services/importer/plesk/backup.hpp"

namespace hd::handlers {

namespace json = boost::json;
namespace plesk = services::plesk;
namespace enhance = services::enhance;
using importh::refuse;

// Turns request bodies into plans and plans into runs. The analysis routes bind a JSON body or
// stream an upload into the Plesk or Enhance analyser and let importAnswerPlan send the result;
// the execute routes hand importExecutePlan a parser and an executor factory, and it does the
// rest. Mistakes in a JSON body are answered 400 before an analyser or executor is called, a
// failed analysis 422. Enhance plans leave these routes in their own form, while the two session
// helpers convert them to the Plesk form. The work runs inside the request, on its cancel token.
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
  // Not marked required: a body without the field leaves a null value here, which
  // importExecutePlan refuses itself together with an explicit null.
  json::value Plan;
  std::optional<bool> SendNotifications;  // absent or null: true
};
HD_BINDING(executeRequest, (Plan, "plan", ""), (SendNotifications, "send_notifications", ""))

namespace importh {

// A session keeps a single plan type, the Plesk one, so the Enhance result is converted before it
// is stored. The error of the analysis is passed on unchanged.
Result<plesk::ImportPlan> enhanceSessionPlanSSH(const services::importer::HostKeyStore& keys,
                                                const CancelToken& cancel, std::string_view host,
                                                std::string_view port, std::string_view user,
                                                std::string_view password, std::string_view privateKey) {
  auto plan = enhance::AnalyzeSSH(keys, cancel, host, port, user, password, privateKey);
  if (!plan) return std::unexpected(plan.error());
  return enhance::convertEnhancePlanToPlesk(*plan);
}

Result<plesk::ImportPlan> enhanceSessionPlanAPI(const CancelToken& cancel, std::string_view panelURL,
                                                std::string_view token, std::string_view orgID,
                                                const enhance::EnhanceAPIOptions& api) {
  auto plan = enhance::AnalyzeAPI(cancel, panelURL, token, orgID, api);
  if (!plan) return std::unexpected(plan.error());
  return enhance::convertEnhancePlanToPlesk(*plan);
}

}  // namespace importh

namespace {

// The key of an analysis body: Base64 of a PEM private key, checked before any connection.
std::optional<std::string> importKeyFromBody(const std::string& b64, std::string& key) {
  // An empty field is no mistake: `key` stays empty and the login has to rest on the password. The
  // return value is the complaint, so nullopt means the body may be used.
  if (b64.empty()) return std::nullopt;
  auto decoded = crypto::base64StdDecode(b64);
  if (!decoded) return std::string("invalid base64 for private_key_b64");
  // Looks only for the two PEM markers; the key itself is not parsed here. Text that decodes
  // cleanly but is, say, a public key in one-line form stops at this point with a 400.
  if (decoded->find("-----BEGIN ") == std::string::npos ||
      decoded->find("-----END ") == std::string::npos)
    return std::string("private_key_b64 enthält keinen gültigen PEM-Block");
  key = std::move(*decoded);
  return std::nullopt;
}

// A Plesk or an Enhance plan, its created_at set now (each kind's own JSON form).
template <class Plan>
void importAnswerPlan(http::Context& c, Result<Plan> plan) {
  // The source could not be analysed, although the request itself was well formed: 422, to tell it
  // from the 400 of a bad body.
  if (!plan) return refuse(c, 422, plan.error().msg);
  // Has to come before toJSON, so that the plan the client receives carries the time.
  plan->CreatedAt = hd::now();
  auto data = toJSON(*plan);
  if (!data) return refuse(c, 500, data.error().msg);
  http::Success(c, 200, std::move(*data), "Plan erstellt");
}

// Runs the plan sent back on the request's token; a failed object is a warning of the
// result, never a failed route. A body without a plan, or a plan without a customer, is the
// caller's mistake: answered before anything is written, never a run that did nothing.
template <class Plan, class MakeExecutor>
void importExecutePlan(http::Context& c, Result<Plan> (*parse)(const json::value&), MakeExecutor makeExecutor) {
  executeRequest req;
  if (auto st = http::bindJSON(c, req); !st) return refuse(c, 400, st.error().msg);
  if (req.Plan.is_null()) return refuse(c, 400, "plan required");
  auto parsed = parse(req.Plan);
  if (!parsed) return refuse(c, 400, parsed.error().msg);
  Plan plan = std::move(*parsed);
  if (plan.Customers.empty()) return refuse(c, 400, "no customers in plan");
  // The factory is called only now, after every check of the body, so a refused request builds no
  // executor.
  auto ex = makeExecutor();
  // A body with only "plan" notifies; it takes an explicit false to keep the run quiet.
  ex.SendNotifications = req.SendNotifications.value_or(true);
  auto data = toJSON(ex.Execute(c.Request().cancel, plan));
  if (!data) return refuse(c, 500, data.error().msg);
  http::Success(c, 200, std::move(*data), "Import abgeschlossen");
}

}  // namespace

// Reads the multipart form only as far as the backup file and analyses that part while it is still
// arriving, so the upload is neither collected in memory nor written to disk by this route.
void ImportHandler::PleskAnalyzeUpload(http::Context& c) {
  auto boundary = http::MultipartBoundary(c.GetHeader("Content-Type"));
  if (!boundary) return refuse(c, 400, "backup file required");
  http::MultipartReader form(c.BodyStream(), *boundary);
  http::PartHead part;
  std::optional<Error> bodyError;
  // Three ways out: a broken body (bodyError set), the end of the form, or the header of the
  // wanted part. In the last case the reader stands at the start of the part's data, which the
  // source below then reads.
  for (;;) {
    auto more = form.Next(part);
    if (!more) {
      bodyError = more.error();
      break;
    }
    if (!*more) break;
    // A plain form field called "backup" has no filename and is passed over like other parts.
    if (part.name == "backup" && part.filename) break;
  }
  auto bodyFailed = [&](const Error& e) {
    // Over the limit or abandoned: the engine answers (413, 400) or the client is gone.
    if (e.is(http::kBodyTooLarge) || e.is(http::kBodyMalformed) || e.is(http::kBodyIncomplete)) return;
    refuse(c, http::IsMultipartError(e) ? 400 : 500, e.msg);
  };
  if (bodyError) return bodyFailed(*bodyError);
  // The loop also ends when the form runs out, with `part` not describing a file, so the same
  // condition is tested again.
  if (part.name != "backup" || !part.filename) return refuse(c, 400, "backup file required");

  // The part goes straight to the analysis as it arrives.
  std::string buf(256 * 1024, '\0');
  // Kept outside the source because the analyser's own error would not show whether the archive
  // was bad or the upload broke off.
  std::optional<Error> readError;
  services::ArchiveSource source = [&]() -> Result<std::string_view> {
    auto n = form.Read(buf.data(), buf.size());
    if (!n) {
      readError = n.error();
      return std::unexpected(n.error());
    }
    // The view points into `buf`, which the next call overwrites: the consumer must be finished
    // with one chunk before it asks for another.
    return std::string_view(buf.data(), *n);
  };
  plesk::BackupOptions opts;
  opts.keepDumpContents = false;
  auto plan = plesk::AnalyzeBackup(source, opts, c.Request().cancel);
  // Must precede importAnswerPlan, which would report a broken upload as a 422 about the archive,
  // or add an answer where bodyFailed deliberately gives none.
  if (readError) return bodyFailed(*readError);
  importAnswerPlan(c, std::move(plan));
}

void ImportHandler::PleskAnalyzeSSH(http::Context& c) {
  analyzeSSHRequest req;
  if (auto st = http::bindJSON(c, req); !st) return refuse(c, 400, st.error().msg);
  std::string key;
  // The key is checked before the analysis opens a connection, so an unusable one is a 400 and not
  // a failed login.
  if (auto why = importKeyFromBody(req.PrivateKeyB64, key)) return refuse(c, 400, *why);
  importAnswerPlan(c, plesk::AnalyzeSSH(*hostKeys_, c.Request().cancel, req.Host, req.Port, req.User, req.Password,
                                        key));
}

void ImportHandler::PleskExecute(http::Context& c) {
  // The parser's type fixes the template's Plan; the executor from the lambda must accept that
  // same plan type. It works with the default server's agent and gets no source access data,
  // unlike the session runs.
  importExecutePlan(c, &plesk::planFromJSON, [&] {
    return plesk::Executor(db_, resolver_->DefaultServerClient(), mailer_, panelBaseURL_);
  });
}

void ImportHandler::EnhanceAnalyzeSSH(http::Context& c) {
  analyzeSSHRequest req;
  if (auto st = http::bindJSON(c, req); !st) return refuse(c, 400, st.error().msg);
  std::string key;
  if (auto why = importKeyFromBody(req.PrivateKeyB64, key)) return refuse(c, 400, *why);
  // Answers the Enhance plan unconverted, since EnhanceExecute reads that form back with
  // enhance::planFromJSON.
  importAnswerPlan(c, enhance::AnalyzeSSH(*hostKeys_, c.Request().cancel, req.Host, req.Port, req.User,
                                          req.Password, key));
}

void ImportHandler::EnhanceAnalyzeAPI(http::Context& c) {
  enhanceAnalyzeAPIRequest req;
  if (auto st = http::bindJSON(c, req); !st) return refuse(c, 400, st.error().msg);
  importAnswerPlan(c, enhance::AnalyzeAPI(c.Request().cancel, req.PanelURL, req.APIToken, req.OrgID, enhanceAPI));
}

void ImportHandler::EnhanceExecute(http::Context& c) {
  // Expects the form the Enhance analyses answer; a plan that enhance::planFromJSON cannot read
  // ends as a 400.
  importExecutePlan(c, &enhance::planFromJSON, [&] {
    return enhance::Executor(db_, resolver_->DefaultServerClient(), mailer_, panelBaseURL_);
  });
}

}  // namespace hd::handlers

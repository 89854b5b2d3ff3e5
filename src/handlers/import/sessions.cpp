// Import sessions: creation with the analysis inside the request, list, read, delete, and
// loadSession, which opens a session's sealed access data and plan for runs and syncs.
#include <charconv>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "handlers/import/import.hpp"
#include "handlers/import/import_internal.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "services/importer/cpanel/analyze.hpp"
#include "services/importer/plesk/analyze_ssh.hpp"

namespace hd::handlers {

namespace json = boost::json;
namespace plesk = services::plesk;

// Body of a create request. Which fields matter depends on Type: the SSH types need Host and User,
// enhance_api needs PanelURL, APIToken and OrgID.
struct createSessionRequest {
  std::string Type;
  std::string Host;
  json::value Port;  // flexPort: a number or a text
  std::string User;
  std::string Password;
  std::string PrivateKeyB64;
  std::string PanelURL;
  std::string APIToken;
  std::string OrgID;
  bool SendNotifications = false;
  std::optional<std::uint64_t> DefaultPackageID;
  std::optional<std::uint64_t> DefaultServerID;
};
// Just the type is required at binding, since the other needs differ by type and CreateSession
// checks them with a message of their own.
HD_BINDING(createSessionRequest, (Type, "type", "required"), (Host, "host", ""), (Port, "port", ""),
           (User, "user", ""), (Password, "password", ""), (PrivateKeyB64, "private_key_b64", ""),
           (PanelURL, "panel_url", ""), (APIToken, "api_token", ""), (OrgID, "org_id", ""),
           (SendNotifications, "send_notifications", ""), (DefaultPackageID, "default_package_id", ""),
           (DefaultServerID, "default_server_id", ""))

namespace importh {

// Returns void, so a handler can send the failure and leave with a single return statement.
void refuse(http::Context& c, int status, std::string_view error) { http::Failure(c, status, error, ""); }

// On a bad id the 400 response has already been sent when this returns nothing, so the caller must
// simply return.
std::optional<std::uint64_t> pathID(http::Context& c, std::string_view name, std::string_view error) {
  auto text = c.Param(name);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text has to be a number that fits 64 bits: "12" passes, "12x" fails because parsing
  // stops at the x, and 18446744073709551616 fails through ec.
  if (!text.empty() && text.front() != '-' && text.front() != '+' && ec == std::errc() &&
      end == text.data() + text.size())
    return id;
  refuse(c, 400, error);
  return std::nullopt;
}

// The result holds the password and keys in plain text; storeSession encrypts it before it goes
// into the row. Type and host are written even when empty, the others just when they hold
// something, and credentialsFromText reads a missing key back as an empty string.
Result<std::string> credentialsText(const sessionCredentials& creds) {
  json::object o;
  o["type"] = creds.Type;
  o["host"] = creds.Host;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  put("port", creds.Port);
  put("user", creds.User);
  put("password", creds.Password);
  put("private_key_b64", creds.PrivateKeyB64);
  put("panel_url", creds.PanelURL);
  put("api_token", creds.APIToken);
  put("org_id", creds.OrgID);
  return json::serialize(o);
}

Result<sessionCredentials> credentialsFromText(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  // loadSession passes this message on to its caller, so it carries the parser's reason and none
  // of the text being parsed.
  if (ec) return fail("invalid JSON: " + ec.message());
  if (!v.is_object()) return fail("credentials are not an object");
  sessionCredentials c;
  const auto& o = v.as_object();
  auto get = [&](const char* key, std::string& out) -> Status {
    auto it = o.find(key);
    // A missing or null key leaves the field as it is. Any other value that is not a text is an
    // error: "port": 2222 fails here, while credentialsText writes "2222".
    if (it == o.end() || it->value().is_null()) return ok();
    if (!it->value().is_string()) return failf("credentials key {:?} is not a text", key);
    out = std::string(it->value().as_string());
    return ok();
  };
  // The pairs point into c, so get writes straight into the result. A new credential needs an
  // entry here and in credentialsText, or it is lost between storing and loading.
  for (auto [key, field] : {std::pair{"type", &c.Type}, {"host", &c.Host}, {"port", &c.Port}, {"user", &c.User},
                            {"password", &c.Password}, {"private_key_b64", &c.PrivateKeyB64},
                            {"panel_url", &c.PanelURL}, {"api_token", &c.APIToken}, {"org_id", &c.OrgID}})
    if (auto st = get(key, *field); !st) return std::unexpected(st.error());
  return c;
}

// The pointer refers into the plan, so it is valid only while the plan lives and its Customers are
// not changed. An unknown login gives nullptr.
const plesk::CustomerPlan* findCustomer(const plesk::ImportPlan& plan, std::string_view login) {
  for (const auto& c : plan.Customers)
    if (c.PleskLogin == login) return &c;
  return nullptr;
}

}  // namespace importh

namespace {

using importh::refuse;

// flexPort: the raw value with every leading and trailing double quote stripped, so 2222
// and "2222" are the same port; null or absent is no port.
std::string importFlexPort(const json::value& v) {
  // Without this test a null would be serialized to the text "null" and taken for a port.
  if (v.is_null()) return {};
  std::string text = v.is_string() ? std::string(v.as_string()) : json::serialize(v);
  auto first = text.find_first_not_of('"');
  // A text that is empty or made of quotes alone counts as no port.
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

// Names the types CreateSession accepts; a new type has to be added here and in its checks.
constexpr std::string_view kSessionTypes = "type must be plesk_ssh, cpanel_ssh, enhance_ssh, or enhance_api";

}  // namespace

// hostKeys must point to a store, because CreateSession dereferences it without a test.
ImportHandler::ImportHandler(db::DB db, agent::ResolverPtr resolver, std::shared_ptr<const services::Mailer> mailer,
                             std::string panelBaseURL, crypto::Key encKey,
                             std::shared_ptr<const services::importer::HostKeyStore> hostKeys, CancelToken stop)
    : db_(std::move(db)),
      resolver_(std::move(resolver)),
      mailer_(std::move(mailer)),
      panelBaseURL_(std::move(panelBaseURL)),
      encKey_(std::move(encKey)),
      hostKeys_(std::move(hostKeys)),
      stop_(std::move(stop)) {}

// Checks the request, runs the analysis for its type and hands the plan to storeSession. The
// request answers 400 for bad input and 422 for a failed analysis, and nothing is written before
// the analysis has succeeded.
void ImportHandler::CreateSession(http::Context& c) {
  createSessionRequest req;
  if (auto st = http::bindJSON(c, req); !st) return refuse(c, 400, st.error().msg);
  const bool ssh = req.Type == "plesk_ssh" || req.Type == "cpanel_ssh" || req.Type == "enhance_ssh";
  if (ssh && (req.Host.empty() || req.User.empty())) {
    if (req.Type == "plesk_ssh") return refuse(c, 400, "host and user required for SSH mode");
    if (req.Type == "cpanel_ssh") return refuse(c, 400, "host and user required for cPanel SSH mode");
    return refuse(c, 400, "host and user required for Enhance SSH mode");
  }
  if (req.Type == "enhance_api" && (req.PanelURL.empty() || req.APIToken.empty() || req.OrgID.empty()))
    return refuse(c, 400, "panel_url, api_token, and org_id required for Enhance API mode");
  if (!ssh && req.Type != "enhance_api") return refuse(c, 400, kSessionTypes);

  std::string key;
  // The decoded key is used for the analysis alone; the stored credentials keep the base64 text as
  // it was sent.
  if (ssh && !req.PrivateKeyB64.empty()) {
    auto decoded = crypto::base64StdDecode(req.PrivateKeyB64);
    if (!decoded) return refuse(c, 400, "invalid base64 for private_key_b64");
    key = std::move(*decoded);
  }
  const std::string port = importFlexPort(req.Port);

  // The analysis runs on the request's token: a client that leaves ends it, and nothing
  // is stored for it.
  const CancelToken& cancel = c.Request().cancel;
  const auto& keys = *hostKeys_;
  // A starting value that each branch below overwrites. The last branch can only be enhance_api,
  // as other types were refused above.
  Result<plesk::ImportPlan> plan = fail("no analysis");
  if (req.Type == "plesk_ssh") {
    plan = plesk::AnalyzeSSH(keys, cancel, req.Host, port, req.User, req.Password, key);
  } else if (req.Type == "cpanel_ssh") {
    plan = services::cpanel::AnalyzeSSH(keys, cancel, req.Host, port, req.User, req.Password, key);
  } else if (req.Type == "enhance_ssh") {
    plan = importh::enhanceSessionPlanSSH(keys, cancel, req.Host, port, req.User, req.Password, key);
  } else {
    plan = importh::enhanceSessionPlanAPI(cancel, req.PanelURL, req.APIToken, req.OrgID, enhanceAPI);
  }
  if (!plan) return refuse(c, 422, "analysis failed: " + plan.error().msg);
  // An analysis may return a plan although the token was cancelled meanwhile; this keeps such a
  // plan from being stored.
  if (cancel.cancelled()) return refuse(c, 422, "analysis failed: cancelled");

  // An API session may come without a host, so the panel URL takes its place as the source shown
  // and stored for the session.
  if (req.Type == "enhance_api" && req.Host.empty()) req.Host = req.PanelURL;
  // The values are passed by position and all nine are strings, so two in the wrong order would
  // still compile.
  sessionCredentials creds{req.Type, req.Host, port, req.User, req.Password, req.PrivateKeyB64,
                           req.PanelURL, req.APIToken, req.OrgID};
  sessionSettings settings{req.SendNotifications, req.DefaultPackageID, req.DefaultServerID};
  auto s = storeSession(creds, *plan, settings);
  if (auto* e = std::get_if<errResponse>(&s)) return refuse(c, e->status, e->error);
  http::Success(c, 200, db::toJSON(std::get<models::ImportSession>(s)), "Session erstellt");
}

// Seals credentials and plan, then writes the session with its items. Everything that can fail
// without the database comes before the transaction. The caller's plan is changed: it receives its
// creation time.
std::variant<models::ImportSession, errResponse> ImportHandler::storeSession(const sessionCredentials& creds,
                                                                             plesk::ImportPlan& plan,
                                                                             const sessionSettings& settings) {
  // Has to come before planToText, or the sealed plan would not carry this time.
  plan.CreatedAt = hd::now();
  auto credText = importh::credentialsText(creds);
  if (!credText) return errResponse{500, "marshal credentials: " + credText.error().msg};
  auto credSealed = crypto::Encrypt(encKey_, *credText);
  if (!credSealed) return errResponse{500, "encrypt credentials: " + credSealed.error().msg};
  auto planText = plesk::planToText(plan);
  if (!planText) return errResponse{500, "marshal plan: " + planText.error().msg};
  auto planSealed = crypto::Encrypt(encKey_, *planText);
  if (!planSealed) return errResponse{500, planSealed.error().msg};

  // Items and totals come from the same walk over the plan, so the counts on the session agree
  // with its rows.
  auto derived = sessionItemsFromPlan(plan);
  models::ImportSession s;
  s.Type = creds.Type;
  s.SourceHost = creds.Host;
  s.CredentialsEnc = std::move(*credSealed);
  s.PlanJSON = std::move(*planSealed);
  s.SendNotifications = settings.sendNotifications;
  s.DefaultPackageID = settings.defaultPackageID;
  s.DefaultServerID = settings.defaultServerID;
  s.TotalCustomers = derived.totalCustomers;
  s.TotalSites = derived.totalSites;
  s.TotalMailboxes = derived.totalMailboxes;
  s.TotalDatabases = derived.totalDatabases;
  auto& items = derived.items;
  // Session and items share one transaction, and an error from any step inside comes back as st.
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.insert(s); !r) return r;
    // Possible only after the insert above, which gives s its id.
    for (auto& it : items) it.SessionID = s.ID;
    // Rows per statement stay below the server's parameter limit (12 per row).
    constexpr std::size_t kBatch = 5000;
    // 12000 items go out as 5000, 5000 and 2000 rows; without items no statement is sent. A full
    // batch binds 60000 parameters, so more columns per row would call for a smaller batch.
    for (std::size_t i = 0; i < items.size(); i += kBatch) {
      auto first = items.begin() + static_cast<std::ptrdiff_t>(i);
      auto last = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + kBatch));
      std::vector<models::ImportSessionItem> batch(std::make_move_iterator(first), std::make_move_iterator(last));
      if (auto r = tx.insertAll(batch); !r) return r;
      // The rows were moved into the batch, so they must be moved back to their places; otherwise
      // the returned session would hold emptied items. After a failed insert they are not moved
      // back, but then the items are not used again.
      std::move(batch.begin(), batch.end(), first);
    }
    return ok();
  });
  if (!st) return errResponse{500, "create session: " + st.error().msg};
  // What was written is what a read gives back: the rows carry their ids and times.
  s.Items = std::move(items);
  return s;
}

void ImportHandler::ListSessions(http::Context& c) {
  // The id settles the order of sessions created at the same time. Items are not loaded for the
  // list.
  auto rows = db_.list<models::ImportSession>(db::all().orderBy("created_at DESC, id DESC"));
  if (!rows) return refuse(c, 500, rows.error().msg);
  http::Success(c, 200, db::toJSON(*rows), "");
}

// Reads a session in whatever status it is and opens neither credentials nor plan, unlike
// loadSession.
void ImportHandler::GetSession(http::Context& c) {
  auto id = importh::pathID(c, "id", "invalid session ID");
  if (!id) return;
  auto s = db_.find<models::ImportSession>(*id);
  if (!s && s.error().is(db::kNotFound)) return refuse(c, 404, "session not found");
  if (!s) return refuse(c, 500, s.error().msg);
  if (auto st = db::preload(db_, *s, &models::ImportSession::Items, &models::ImportSessionItem::SessionID); !st)
    return refuse(c, 500, st.error().msg);
  // Written straight to text: a session of tens of thousands of items spent most of its
  // time building, printing and freeing the JSON tree.
  std::string out = http::SuccessTextHead(s->Items.size() * 512);
  // The order matters: the head is already in the string, the session is appended to it, and
  // SuccessText takes over the whole.
  db::appendJSON(out, *s);
  http::SuccessText(c, 200, std::move(out), "");
}

// The session is looked up first so that an unknown id answers 404 instead of passing as a
// deletion.
void ImportHandler::DeleteSession(http::Context& c) {
  auto id = importh::pathID(c, "id", "invalid session ID");
  if (!id) return;
  auto s = db_.find<models::ImportSession>(*id);
  if (!s && s.error().is(db::kNotFound)) return refuse(c, 404, "session not found");
  if (!s) return refuse(c, 500, s.error().msg);
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    // Items go before their session, in the same transaction, so no step leaves rows that refer to
    // a deleted session.
    if (auto r = tx.removeWhere<models::ImportSessionItem>(db::where("session_id = $1", *id)); !r)
      return std::unexpected(r.error());
    if (auto r = tx.remove<models::ImportSession>(*id); !r) return std::unexpected(r.error());
    return ok();
  });
  if (!st) return refuse(c, 500, st.error().msg);
  http::Success(c, 200, nullptr, "Session gelöscht");
}

// Gives either the session, plan and credentials together or the status and text of the first step
// that failed, for the caller to send. No partly filled result gets out.
std::variant<loadedSession, errResponse> ImportHandler::loadSession(std::uint64_t id) {
  loadedSession out;
  auto s = db_.find<models::ImportSession>(id);
  if (!s && s.error().is(db::kNotFound)) return errResponse{404, "session not found"};
  if (!s) return errResponse{500, s.error().msg};
  // Checked before the items are read and before anything is decrypted, so an inactive session
  // costs one lookup.
  if (s->Status != "active") return errResponse{400, "session is not active"};
  if (auto st = db::preload(db_, *s, &models::ImportSession::Items, &models::ImportSessionItem::SessionID); !st)
    return errResponse{500, st.error().msg};
  // Opened strictly: a value that does not open under the key is never taken as it is.
  auto credText = crypto::Decrypt(encKey_, s->CredentialsEnc);
  if (!credText) return errResponse{500, "decrypt credentials: " + credText.error().msg};
  auto creds = importh::credentialsFromText(*credText);
  if (!creds) return errResponse{500, "unmarshal credentials: " + creds.error().msg};
  auto planText = crypto::Decrypt(encKey_, s->PlanJSON);
  if (!planText) return errResponse{500, planText.error().msg};
  // Reverses planToText from storeSession; a plan text it cannot read ends the load with a 500.
  auto plan = plesk::planFromText(*planText);
  if (!plan) return errResponse{500, "unmarshal plan: " + plan.error().msg};
  // The session is moved last, because the steps above still read its sealed fields.
  out.session = std::move(*s);
  out.plan = std::move(*plan);
  out.creds = std::move(*creds);
  return out;
}

}  // namespace hd::handlers

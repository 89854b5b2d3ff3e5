/*
 * Answers the status, install and update routes of a site's Composer project, for administrators
 * and for customers. The public methods only choose the route kind and the operation; run does the
 * work: it takes the site and then the agent client from frame_, calls the agent and turns the
 * outcome into one answer. When the frame hands back nothing it has already answered, so run
 * returns without writing a second time.
 */
#include "handlers/site_tool/composer.hpp"

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

namespace {

// Per operation: the success message, the failure message, the administrator route's log line.
struct composerOpTexts {
  std::string_view success;
  std::string_view failure;
  std::string_view logLine;
};
constexpr composerOpTexts kComposerStatusTexts{"OK", "Agent-Fehler", "agent composer status"};
constexpr composerOpTexts kComposerInstallTexts{"Composer install erfolgreich", "Composer install fehlgeschlagen",
                                                "agent composer install"};
constexpr composerOpTexts kComposerUpdateTexts{"Composer update erfolgreich", "Composer update fehlgeschlagen",
                                               "agent composer update"};

}  // namespace

ComposerHandler::ComposerHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver)
    : frame_(std::move(db), std::move(resolver), kComposerToolTexts) {}

void ComposerHandler::run(http::Context& c, bool adminRoute, Op op) {
  auto site = frame_.siteForRoute(c, adminRoute);
  if (!site) return;
  auto client = frame_.agentFor(c, *site);
  if (!client) return;
  // The last arm takes whatever is neither Status nor Install, as does the choice of the agent
  // call below. A new Op must be added in both places, or it would run an update.
  const auto& texts = op == Op::Status ? kComposerStatusTexts : op == Op::Install ? kComposerInstallTexts
                                                                                  : kComposerUpdateTexts;
  // The null is a placeholder that both branches overwrite. Status and run replies differ in type,
  // so each is encoded to JSON here and the answer below is written once.
  Result<boost::json::value> data = boost::json::value(nullptr);
  const auto& cancel = c.Request().cancel;
  if (op == Op::Status) {
    auto st = client->ComposerGetStatus(cancel, site->LinuxUsername, site->Domain);
    // A failed call and a failed encoding both end up as the error in data, so either one is
    // answered with 502.
    data = st ? agent::wire::encode(*st) : Result<boost::json::value>(std::unexpected(st.error()));
  } else {
    auto run = op == Op::Install ? client->ComposerInstall(cancel, site->LinuxUsername, site->Domain)
                                 : client->ComposerUpdate(cancel, site->LinuxUsername, site->Domain);
    data = run ? agent::wire::encode(*run) : Result<boost::json::value>(std::unexpected(run.error()));
  }
  if (!data) {
    // A failure on a customer route is answered but not logged here.
    if (adminRoute) log::error(texts.logLine, {{"error", data.error()}, {"site_id", site->ID}});
    return http::Failure(c, 502, data.error().msg, texts.failure);
  }
  http::Success(c, 200, std::move(*data), texts.success);
}

void ComposerHandler::AdminComposerStatus(http::Context& c) { run(c, true, Op::Status); }
void ComposerHandler::AdminComposerInstall(http::Context& c) { run(c, true, Op::Install); }
void ComposerHandler::AdminComposerUpdate(http::Context& c) { run(c, true, Op::Update); }
void ComposerHandler::CustomerComposerStatus(http::Context& c) { run(c, false, Op::Status); }
void ComposerHandler::CustomerComposerInstall(http::Context& c) { run(c, false, Op::Install); }
void ComposerHandler::CustomerComposerUpdate(http::Context& c) { run(c, false, Op::Update); }

}  // namespace hd::handlers

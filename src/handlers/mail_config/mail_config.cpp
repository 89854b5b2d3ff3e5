/*
 * Relays each mail request to one agent and turns the outcome into the usual envelope. Every route
 * follows the same course: check its own input, resolve the agent, make a single call, then log
 * and refuse on failure or answer success. resolveAgent writes its own refusal, so a null client
 * means the handler must return without answering again.
 */
#include "handlers/mail_config/mail_config.hpp"

#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {
namespace {

void mailConfigRefuse(http::Context& c, int status, std::string_view error) { http::Failure(c, status, error, ""); }

}  // namespace

// A given "server_id" either resolves or ends in 502; it never falls back to the default client,
// which is used only when the parameter is absent or empty.
agent::ClientPtr MailConfigHandler::resolveAgent(http::Context& c) {
  if (auto q = c.Query("server_id"); !q.empty()) {
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), id);
    // Starts out as a failure so that a malformed id and an unresolved one share the refusal
    // below. For "12a" parsing stops before the end, ForServer is not called and this text is what
    // gets logged.
    Result<agent::ClientPtr> client = fail("server " + q + " not found");
    if (ec == std::errc() && end == q.data() + q.size()) client = resolver_->ForServer(id);
    // Two things can be missing: the result may be an error, or it may hold a null client. The log
    // line below tells them apart, since error() may be read only on a failed result.
    if (client && *client) return std::move(*client);
    log::error("failed to resolve agent", {{"error", client ? std::string("no client") : client.error().msg},
                                           {"server_id", q}});
    mailConfigRefuse(c, 502, "Server nicht erreichbar");
    return nullptr;
  }
  if (auto client = resolver_->DefaultClient()) return client;
  mailConfigRefuse(c, 503, "Kein Agent konfiguriert");
  return nullptr;
}

void MailConfigHandler::GetConfig(http::Context& c) {
  auto client = resolveAgent(c);
  if (!client) return;
  auto cfg = client->GetMailConfig(c.Request().cancel);
  if (!cfg) {
    log::error("failed to get mail config from agent", {{"error", cfg.error()}});
    return mailConfigRefuse(c, 500, "Mail-Konfiguration konnte nicht abgerufen werden");
  }
  http::Success(c, 200, std::move(*cfg), "");
}

void MailConfigHandler::UpdateConfig(http::Context& c) {
  boost::json::value body;
  // The body is checked before an agent is resolved, so bad input gets its 400 even when no server
  // is reachable.
  if (auto st = http::binding::parseBody(c.Body(), body); !st) return mailConfigRefuse(c, 400, st.error().msg);
  // Valid JSON of another kind, such as an array or a bare number, is refused here, because
  // as_object() below would throw on it.
  if (!body.is_object())
    return mailConfigRefuse(c, 400, fmt::format("json: cannot unmarshal {} into value of type object",
                                                hd::json::kindName(body)));
  auto client = resolveAgent(c);
  if (!client) return;
  // The object is passed on as received; its keys are not checked here.
  if (auto st = client->UpdateMailConfigPut(c.Request().cancel, body.as_object()); !st) {
    log::error("failed to update mail config", {{"error", st.error()}});
    return mailConfigRefuse(c, 500, "Mail-Konfiguration konnte nicht gespeichert werden");
  }
  http::Success(c, 200, nullptr, "Mail-Konfiguration gespeichert");
}

void MailConfigHandler::GetQueue(http::Context& c) {
  auto client = resolveAgent(c);
  if (!client) return;
  auto queue = client->GetMailQueue(c.Request().cancel);
  if (!queue) {
    log::error("failed to get mail queue from agent", {{"error", queue.error()}});
    return mailConfigRefuse(c, 500, "Mail-Queue konnte nicht abgerufen werden");
  }
  http::Success(c, 200, std::move(*queue), "");
}

void MailConfigHandler::FlushQueue(http::Context& c) {
  auto client = resolveAgent(c);
  if (!client) return;
  if (auto st = client->FlushMailQueue(c.Request().cancel); !st) {
    log::error("failed to flush mail queue", {{"error", st.error()}});
    return mailConfigRefuse(c, 500, "Mail-Queue konnte nicht geleert werden");
  }
  http::Success(c, 200, nullptr, "Mail-Queue wird zugestellt");
}

void MailConfigHandler::DeleteQueueEntry(http::Context& c) {
  std::string id(c.Param("id"));
  // Refused before resolving, so an empty id never reaches the agent's delete call.
  if (id.empty()) return mailConfigRefuse(c, 400, "Queue-ID erforderlich");
  auto client = resolveAgent(c);
  if (!client) return;
  if (auto st = client->DeleteMailQueueEntry(c.Request().cancel, id); !st) {
    log::error("failed to delete mail queue entry", {{"error", st.error()}, {"id", id}});
    return mailConfigRefuse(c, 500, "Queue-Eintrag konnte nicht gelöscht werden");
  }
  http::Success(c, 200, nullptr, "Queue-Eintrag gelöscht");
}

// Takes no id and asks for no confirmation: the one call covers the whole queue of the resolved
// server.
void MailConfigHandler::DeleteAllQueue(http::Context& c) {
  auto client = resolveAgent(c);
  if (!client) return;
  if (auto st = client->DeleteAllMailQueue(c.Request().cancel); !st) {
    log::error("failed to delete all mail queue entries", {{"error", st.error()}});
    return mailConfigRefuse(c, 500, "Mail-Queue konnte nicht geleert werden");
  }
  http::Success(c, 200, nullptr, "Alle Queue-Einträge gelöscht");
}

}  // namespace hd::handlers

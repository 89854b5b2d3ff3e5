// The mail stack: mailboxes, forwarders, catch-alls, copies, Sieve, webmail import, DKIM,
// configuration, queue, spam settings, block lists, SNI, gateway, storage, rate limits.
#include <algorithm>

#include "core/crypto.hpp"
#include "fake-agent/mail.hpp"
#include "fake-agent/routes_util.hpp"

namespace hd::fake {

namespace {

using namespace util;

// What the mail routes remember between requests. Most maps keep the request object as it was
// sent, under the field that identifies it, so later readers such as mailHoldings depend on the
// field names of the request.
struct MailState {
  std::map<std::string, object> mailboxes;  // by address
  std::map<std::string, object> forwarders;
  std::map<std::string, object> catchAlls;  // by domain
  std::map<std::string, std::string> sieve;
  // Entries are added and not erased, which the numbering of new jobs relies on.
  std::map<std::string, object> migrations;  // by job id: "mig-1", "mig-2", ...
  std::size_t roundcubeImports = 0;
  std::map<std::string, object> dkim;  // domain, selector
  // Starting values that the config route reports until a PUT overwrites them key by key.
  object config{{"hostname", "mail.example.com"},
                {"message_size_limit", 52428800},
                {"smtp_tls_security_level", "may"},
                {"submission_port", 587}};
  // Two seeded entries, so that listing and deleting have something to work on. Their arrival
  // times are worked out once, when this state is built, not at each request. Every element must
  // be an object with an "id", because the delete route calls as_object on each one it looks at.
  array queue{object{{"id", "4F1B2C3D4E"},
                     {"sender", "newsletter@example.com"},
                     {"recipients", toArray({"user@example.org"})},
                     {"size", 18234},
                     {"arrival_time", hoursFromNow(-2)},
                     {"reason", "connect to mx.example.org[192.0.2.5]:25: Connection timed out"}},
              object{{"id", "5A6B7C8D9E"},
                     {"sender", "shop@example.com"},
                     {"recipients", toArray({"buyer@example.net"})},
                     {"size", 5120},
                     {"arrival_time", hoursFromNow(-1)},
                     {"reason", "host mx.example.net said: 451 4.7.1 Try again later"}}};
  std::map<std::string, object> spam;  // by domain
  array rbls{object{{"id", "spamhaus"}, {"name", "Spamhaus ZEN"}, {"rbl", "zen.spamhaus.org"}, {"symbol", "RBL_SPAMHAUS"}, {"enabled", true}},
             object{{"id", "spamcop"}, {"name", "SpamCop"}, {"rbl", "bl.spamcop.net"}, {"symbol", "RBL_SPAMCOP"}, {"enabled", true}},
             object{{"id", "barracuda"}, {"name", "Barracuda"}, {"rbl", "b.barracudacentral.org"}, {"symbol", "RBL_BARRACUDA"}, {"enabled", false}}};
  std::map<std::string, object> sni;
  // The list last sent to the reconcile route. It is separate from sni, whose entries that route
  // leaves alone.
  std::vector<std::string> sniNames;
  // Used as a set: the value stored is always true, and mailHoldings reads only the keys.
  std::map<std::string, bool> virtualUsers;
  std::map<std::string, object> transports;
  std::map<std::string, object> proxyMaps;
  std::size_t gatewayReloads = 0;
  // Separate from mailboxes, so the same address may be held in both maps.
  std::map<std::string, object> storageMailboxes;
  std::map<std::string, object> autoresponders;
  std::map<std::string, std::int64_t> rateLimits;
};

// The state is looked up by its type, so every handler here and mailHoldings work on the same
// object.
MailState& mailState(Call& c) { return c.state.get<MailState>(); }

// Shared by the mailbox and the mail-storage routes; the caller picks the map. Both checks come
// before boxes[email], which would otherwise create an entry for a refused request. Duplicates are
// looked for in the given map only.
Reply storeMailbox(std::map<std::string, object>& boxes, const object& b) {
  auto email = str(b, "email");
  if (email.find('@') == std::string::npos) return badRequest("email must be a full address");
  // As a mail server does: a second mailbox of an address is refused, not merged.
  if (boxes.contains(email)) return Reply::error(409, "mailbox " + email + " already exists");
  auto& m = boxes[email];
  m = b;
  // Set after the request has been copied in, so a used_mb sent by the client is overwritten. The
  // usage route reads this figure back.
  m["used_mb"] = stable(email, 1, 40);
  return done();
}

void mailboxRoutes(Router& r) {
  r.add("POST", "/api/v1/email/mailboxes", [](Call& c) { return storeMailbox(mailState(c).mailboxes, body(c)); });
  r.add("DELETE", "/api/v1/email/mailboxes/{address}", [](Call& c) {
    // Erasing an address that is not held does nothing and still answers done, so a repeated
    // delete succeeds. The Sieve script goes too, so a mailbox created later under this address
    // does not inherit it.
    mailState(c).mailboxes.erase(c.param("address"));
    mailState(c).sieve.erase(c.param("address"));
    return done();
  });
  r.add("PUT", "/api/v1/email/mailboxes/{address}/password", [](Call& c) {
    // find is used instead of [], so that a password change for an unknown address is answered
    // with notFound and does not create a mailbox.
    auto it = mailState(c).mailboxes.find(c.param("address"));
    if (it == mailState(c).mailboxes.end()) return notFound("mailbox " + c.param("address"));
    it->second["password"] = str(body(c), "password");
    return done();
  });
  r.add("PUT", "/api/v1/email/mailboxes/{address}/quota", [](Call& c) {
    auto it = mailState(c).mailboxes.find(c.param("address"));
    if (it == mailState(c).mailboxes.end()) return notFound("mailbox " + c.param("address"));
    it->second["quota_mb"] = num(body(c), "quota_mb");
    return done();
  });
  r.add("POST", "/api/v1/email/mailboxes/usage", [](Call& c) {
    array out;
    // Gives one entry for each address asked about. An unknown address is reported with 0 MB and
    // does not fail the whole request.
    for (const auto& e : strings(body(c), "emails")) {
      auto it = mailState(c).mailboxes.find(e);
      std::int64_t used = it == mailState(c).mailboxes.end() ? 0 : num(it->second, "used_mb");
      out.push_back(object{{"email", e}, {"used_mb", used}});
    }
    return Reply::data(out);
  });
  r.add("POST", "/api/v1/email/mailboxes/{address}/migrate", [](Call& c) {
    auto b = body(c);
    if (str(b, "source_host").empty()) return badRequest("source_host is required");
    // The number comes from the count of jobs: with two held, the next is "mig-3". This stays
    // unique only as long as no route erases a migration; otherwise a later job would overwrite an
    // existing one.
    auto id = "mig-" + std::to_string(mailState(c).migrations.size() + 1);
    // The job is stored as completed at once, so the first status request already sees the final
    // result. No connection to source_host is made.
    mailState(c).migrations[id] = object{{"id", id},
                                  {"email", c.param("address")},
                                  {"status", "completed"},
                                  {"imported", stable(c.param("address"), 10, 800)},
                                  {"folder", "INBOX"}};
    return Reply::data(object{{"job_id", id}});
  });
  r.add("GET", "/api/v1/email/migrate-status/{job}", [](Call& c) {
    auto it = mailState(c).migrations.find(c.param("job"));
    if (it == mailState(c).migrations.end()) return notFound("migration job " + c.param("job"));
    return Reply::data(it->second);
  });
  r.add("POST", "/api/v1/email/forwarders", [](Call& c) {
    auto b = body(c);
    if (str(b, "source").empty() || str(b, "destination").empty()) return badRequest("source and destination are required");
    // Keyed by source, so a second forwarder for the same source replaces the first, unlike a
    // second mailbox, which is refused. The request is kept whole because mailHoldings later reads
    // its destination.
    mailState(c).forwarders[str(b, "source")] = b;
    return done();
  });
  r.add("DELETE", "/api/v1/email/forwarders/{source}", [](Call& c) {
    mailState(c).forwarders.erase(c.param("source"));
    return done();
  });
  r.add("POST", "/api/v1/email/catchalls", [](Call& c) {
    auto b = body(c);
    if (str(b, "domain").empty()) return badRequest("domain is required");
    // One catch-all for each domain; a new one replaces the old.
    mailState(c).catchAlls[str(b, "domain")] = b;
    return done();
  });
  r.add("DELETE", "/api/v1/email/catchalls/{domain}", [](Call& c) {
    mailState(c).catchAlls.erase(c.param("domain"));
    return done();
  });
  r.add("PUT", "/api/v1/email/sieve", [](Call& c) {
    auto b = body(c);
    mailState(c).sieve[str(b, "email")] = str(b, "script");
    return done();
  });
  r.add("POST", "/api/v1/email/roundcube-import", [](Call& c) {
    // The dump is decoded only to check that it is Base64. Its content is then dropped, and just
    // the counter records the import.
    auto dump = crypto::base64StdDecode(str(body(c), "sql_dump"));
    if (!dump) return badRequest("sql_dump is not Base64");
    ++mailState(c).roundcubeImports;
    return done();
  });
}

// Makes no key pair: the record is a fixed beginning with a random tail, so a second call for the
// same domain and selector returns a different record. The caller has to store the result if it is
// to be read again.
object dkimKey(const std::string& domain, const std::string& selector) {
  return {{"dns_record", "v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA" + randomHex(24)},
          {"selector", selector},
          {"domain", domain}};
}

void configRoutes(Router& r) {
  r.add("POST", "/api/v1/dkim/generate", [](Call& c) {
    auto b = body(c);
    auto domain = str(b, "domain"), selector = str(b, "selector", "default");
    if (domain.empty()) return badRequest("domain is required");
    // Covers a selector that was sent but is empty, so the key is stored and reported under
    // "default" in that case too.
    if (selector.empty()) selector = "default";
    auto k = dkimKey(domain, selector);
    // Generating again for the same pair replaces the stored key. What is returned here is what
    // the key route returns afterwards.
    mailState(c).dkim[key({domain, selector})] = k;
    return Reply::data(k);
  });
  r.add("GET", "/api/v1/dkim/key", [](Call& c) {
    // No default is applied here: a key generated without a selector is found by asking for
    // selector "default".
    auto it = mailState(c).dkim.find(key({query(c, "domain"), query(c, "selector")}));
    if (it == mailState(c).dkim.end()) return notFound("DKIM key");
    return Reply::data(it->second);
  });
  r.add("GET", "/api/v1/mail/config", [](Call& c) { return Reply::data(mailState(c).config); });
  r.add("PUT", "/api/v1/mail/config", [](Call& c) {
    // Merges instead of replacing: sending only message_size_limit leaves hostname and the other
    // settings as they were. New keys are added as they come.
    for (const auto& kv : body(c)) mailState(c).config[kv.key()] = kv.value();
    return done();
  });
  r.add("GET", "/api/v1/mail/queue", [](Call& c) { return Reply::data(mailState(c).queue); });
  r.add("DELETE", "/api/v1/mail/queue/{id}", [](Call& c) {
    auto& q = mailState(c).queue;
    // A linear search, since the queue is an array in display order and not a map. Only the first
    // match is removed, and an unknown id is answered with notFound, unlike the map deletes in
    // this file.
    auto it = std::find_if(q.begin(), q.end(), [&](const value& e) { return str(e.as_object(), "id") == c.param("id"); });
    if (it == q.end()) return notFound("queue entry " + c.param("id"));
    q.erase(it);
    return done();
  });
  r.add("DELETE", "/api/v1/mail/queue", [](Call& c) {
    mailState(c).queue.clear();
    return done();
  });
  r.add("POST", "/api/v1/mail/queue/flush", [](Call& c) {
    mailState(c).queue.clear();  // delivered
    return done();
  });
  r.add("PUT", "/api/v1/mail/spam-settings", [](Call& c) {
    auto b = body(c);
    if (str(b, "domain").empty()) return badRequest("domain is required");
    // The settings of a domain are replaced as a whole, so a field left out of the new request is
    // gone, unlike in the mail config above.
    mailState(c).spam[str(b, "domain")] = b;
    return done();
  });
  r.add("DELETE", "/api/v1/mail/spam-settings/{domain}", [](Call& c) {
    mailState(c).spam.erase(c.param("domain"));
    return done();
  });
  r.add("GET", "/api/v1/mail/rbl", [](Call& c) { return Reply::data(object{{"rbls", mailState(c).rbls}}); });
  r.add("PUT", "/api/v1/mail/rbl", [](Call& c) {
    auto b = body(c);
    auto* list = b.if_contains("rbls");
    // if_contains gives a null pointer when the key is missing, so the pointer is tested before
    // is_array. A valid list replaces the old one entirely, and an empty list clears it.
    if (!list || !list->is_array()) return badRequest("rbls must be a list");
    mailState(c).rbls = list->get_array();
    return done();
  });
  r.add("POST", "/api/v1/mail/sni", [](Call& c) {
    auto b = body(c);
    if (str(b, "domain").empty() || str(b, "cert_pem").empty() || str(b, "key_pem").empty())
      return badRequest("domain, cert_pem and key_pem are required");
    mailState(c).sni[str(b, "domain")] = b;
    return done();
  });
  r.add("DELETE", "/api/v1/mail/sni/{domain}", [](Call& c) {
    mailState(c).sni.erase(c.param("domain"));
    return done();
  });
  r.add("POST", "/api/v1/mail/sni/reconcile", [](Call& c) {
    mailState(c).sniNames = strings(body(c), "domains");
    return done();
  });
}

// Routes for a gateway that passes mail on to backends, and for the storage behind it. Apart from
// the reload counter they fill maps that take effect at once; mailHoldings then reports most of
// them.
void gatewayRoutes(Router& r) {
  r.add("POST", "/api/v1/mail-gateway/virtual-users", [](Call& c) {
    mailState(c).virtualUsers[str(body(c), "email")] = true;
    return done();
  });
  r.add("DELETE", "/api/v1/mail-gateway/virtual-users/{address}", [](Call& c) {
    mailState(c).virtualUsers.erase(c.param("address"));
    return done();
  });
  r.add("POST", "/api/v1/mail-gateway/transport-map", [](Call& c) {
    auto b = body(c);
    // Kept by domain, while the proxy map below is kept by address. mailBackend reads backend_host
    // and backend_port from both kinds of entry.
    mailState(c).transports[str(b, "domain")] = b;
    return done();
  });
  r.add("POST", "/api/v1/mail-gateway/dovecot-proxy-map", [](Call& c) {
    auto b = body(c);
    mailState(c).proxyMaps[str(b, "email")] = b;
    return done();
  });
  r.add("DELETE", "/api/v1/mail-gateway/dovecot-proxy-map/{address}", [](Call& c) {
    mailState(c).proxyMaps.erase(c.param("address"));
    return done();
  });
  r.add("POST", "/api/v1/mail-gateway/reload", [](Call& c) {
    // Nothing has to be reloaded, as the maps are already current. The count lets a caller of
    // mailHoldings see that the reload was requested.
    ++mailState(c).gatewayReloads;
    return done();
  });
  r.add("POST", "/api/v1/mail-storage/mailbox", [](Call& c) { return storeMailbox(mailState(c).storageMailboxes, body(c)); });
  r.add("DELETE", "/api/v1/mail-storage/mailbox/{address}", [](Call& c) {
    mailState(c).storageMailboxes.erase(c.param("address"));
    return done();
  });
  r.add("PUT", "/api/v1/mail-storage/autoresponder", [](Call& c) {
    auto b = body(c);
    if (str(b, "email").empty()) return badRequest("email is required");
    mailState(c).autoresponders[str(b, "email")] = b;
    return done();
  });
  r.add("POST", "/api/v1/ratelimit", [](Call& c) {
    auto b = body(c);
    if (str(b, "username").empty()) return badRequest("username is required");
    // Only the number is kept, and a later limit for the same username replaces it.
    mailState(c).rateLimits[str(b, "username")] = num(b, "max_per_hour");
    return done();
  });
}

// Joins host and port into one text: "mx1" and 2525 give "mx1:2525".
std::string mailBackend(const object& entry) {
  return str(entry, "backend_host") + ":" + std::to_string(num(entry, "backend_port"));
}

}  // namespace

// Builds a reduced copy of the mail state for code outside the routes: passwords, destinations and
// backends as plain text instead of the stored request objects. It is filled inside withState and
// returned by value, so later requests do not change a result already taken.
MailHoldings mailHoldings(FakeAgent& agent) {
  return agent.withState([](State& s) {
    auto& m = s.get<MailState>();
    MailHoldings h;
    for (const auto& [k, v] : m.mailboxes) h.mailboxes[k] = str(v, "password");
    for (const auto& [k, v] : m.storageMailboxes) h.storageMailboxes[k] = str(v, "password");
    for (const auto& [k, v] : m.virtualUsers) h.virtualUsers.insert(k);
    for (const auto& [k, v] : m.transports) h.transports[k] = mailBackend(v);
    for (const auto& [k, v] : m.proxyMaps) h.proxyMaps[k] = mailBackend(v);
    for (const auto& [k, v] : m.forwarders) h.forwarders[k] = str(v, "destination");
    for (const auto& [k, v] : m.catchAlls) h.catchAlls[k] = str(v, "destination");
    h.gatewayReloads = m.gatewayReloads;
    return h;
  });
}

// The one entry point of the mail routes. A new group of routes has to be called from here to be
// reachable.
void registerMailRoutes(Router& r) {
  mailboxRoutes(r);
  configRoutes(r);
  gatewayRoutes(r);
}

}  // namespace hd::fake

// The server as a whole: metrics, services, logs, repair, orphans, commands, roles,
// versions, settings, firewall, fail2ban, security audit, the agent update and recovery.
#include <algorithm>

#include "fake-agent/commands.hpp"
#include "fake-agent/routes_joomla.hpp"
#include "fake-agent/routes_util.hpp"
#include "fake-agent/sites.hpp"
#include "fake-agent/wp_sites.hpp"

namespace hd::fake {

namespace {

using namespace util;

// SystemState fills these fields by position, as in {true, 5, 600, 600, {...}, 14}. The three
// middle numbers share one type, so swapping their order here would still compile and silently mix
// up the seeded values.
struct Jail {
  bool enabled = true;
  std::int64_t maxretry = 5;
  std::int64_t bantime = 600;
  std::int64_t findtime = 600;
  std::vector<std::string> bans;
  // A running total kept apart from bans: lifting a ban leaves it unchanged, so the seeded sshd
  // jail reports 14 in total with two addresses currently banned.
  std::int64_t totalBanned = 0;
};

// The initial values are the server that a client sees before it changes anything. Handlers edit
// the members in place, so a later GET reflects an earlier PUT or POST on the same state.
struct SystemState {
  std::map<std::string, Jail> jails{{"sshd", {true, 5, 600, 600, {"203.0.113.7", "2001:db8::7"}, 14}},
                                    {"postfix", {true, 5, 3600, 600, {"198.51.100.23"}, 3}},
                                    {"recidive", {false, 3, 604800, 86400, {}, 0}}};
  // Holds just the seeded leftovers. Site users are merged into a copy when the orphans are listed
  // and are not stored here.
  std::vector<std::string> orphans{"olduser1"};
  object roles{{"roles", "standalone"}};
  std::string hostname = "panel.example.com";
  std::string timezone = "UTC";
  // Independent of unattended below: this one is set by configure-auto-updates, the other by the
  // security updates route and reported by the security config.
  bool autoUpdates = false;
  bool unattended = true;
  object web{{"webserver", "nginx"}, {"client_max_body_size", 64}, {"worker_processes", "auto"}, {"http2", true}};
  object ssh{{"port", 22}, {"permit_root_login", "prohibit-password"}, {"password_authentication", false}};
  bool firewallEnabled = true;
  array rules{object{{"port", "22"}, {"protocol", "tcp"}, {"action", "allow"}, {"source", "any"}},
              object{{"port", "80"}, {"protocol", "tcp"}, {"action", "allow"}, {"source", "any"}},
              object{{"port", "443"}, {"protocol", "tcp"}, {"action", "allow"}, {"source", "any"}}};
  // The value is the time of the fix, but the audit tests only whether the key is present.
  std::map<std::string, std::string> fixed;  // audit checks fixed, by name
  bool mysqlRemote = false;
  // The thresholds are texts, not numbers. An apply request merges its keys into this object,
  // whereas inboundWhitelist is replaced whole.
  object rspamd{{"mail_spam_reject_threshold", "15"}, {"mail_spam_add_header_threshold", "6"}};
  object inboundWhitelist{{"enabled", "false"}, {"hosts", ""}};
  std::size_t agentUpdates = 0;
  object recovery{{"phase", "idle"}};
  // A log with two shapes of entry: run-command stores "command" and "at", the plain POST
  // endpoints store "endpoint" and "at".
  std::vector<object> commands;
};

// Returns a reference into the shared state, not a copy, which is what makes assignments through
// it last beyond the request.
SystemState& systemState(Call& c) { return c.state.get<SystemState>(); }

// Canned replies keyed by the exact command text. answerCommand fills the map and the run-command
// route consults it before anything else.
struct CommandAnswers {
  std::map<std::string, Reply> byCommand;
};

object jailStatus(const std::string& name, const Jail& j) {
  return {{"jail", name}, {"total_banned", j.totalBanned}, {"currently_banned_ips", toArray(j.bans)}};
}

object jailInfo(const std::string& name, const Jail& j) {
  return {{"name", name},
          {"enabled", j.enabled},
          {"maxretry", j.maxretry},
          {"bantime", j.bantime},
          {"findtime", j.findtime},
          {"active_bans", static_cast<std::int64_t>(j.bans.size())}};
}

// Serves both unban routes, one taking jail and address from the body and the other from the path.
// The address is compared as plain text, so "2001:db8::7" is found but "2001:0db8::7" gets a 404,
// although both spell the same address. An unknown jail and an unbanned address are told apart by
// the message.
Reply unban(Call& c, const std::string& jail, const std::string& ip) {
  auto it = systemState(c).jails.find(jail);
  if (it == systemState(c).jails.end()) return notFound("jail " + jail);
  auto& b = it->second.bans;
  auto pos = std::find(b.begin(), b.end(), ip);
  if (pos == b.end()) return notFound("ban of " + ip);
  b.erase(pos);
  return done();
}

// The order here is the order of the audit's answer. The first member is also the key in
// SystemState::fixed and the name the fix route accepts, so renaming a check changes all three.
const std::vector<std::pair<std::string, std::string>> kAudit = {
    {"ssh_root_login", "SSH allows root login with a password"},
    {"ssh_password_auth", "SSH accepts passwords"},
    {"firewall_active", "The firewall is active"},
    {"unattended_upgrades", "Security updates install automatically"},
    {"fail2ban_running", "fail2ban is running"},
};

void metricsRoutes(Router& r) {
  r.add("GET", "/api/v1/system/metrics", [](Call&) {
    return Reply::data(object{
        {"collected_at", now()},
        {"cpu", object{{"usage_pct", 12.5}, {"cores", 4}}},
        {"memory",
         object{{"total_bytes", 8589934592},
                {"used_bytes", 3221225472},
                {"free_bytes", 2147483648},
                {"buffers_bytes", 268435456},
                {"cached_bytes", 2952790016},
                {"usage_pct", 37.5}}},
        {"disk", array{object{{"device", "/dev/vda1"},
                              {"mount_point", "/"},
                              {"total_bytes", 85899345920},
                              {"used_bytes", 21474836480},
                              {"free_bytes", 64424509440},
                              {"usage_pct", 25.0}}}},
        {"load", object{{"load1", 0.42}, {"load5", 0.35}, {"load15", 0.3}}},
        {"uptime_seconds", 1209600}});
  });
  r.add("GET", "/api/v1/system/services", [](Call&) {
    array out;
    for (const char* name : {"nginx", "php8.3-fpm", "mariadb", "postfix", "dovecot", "pdns", "fail2ban"})
      out.push_back(object{{"name", name}, {"active", true}, {"status", "active"}, {"sub_state", "running"}});
    return Reply::data(out);
  });
  r.add("GET", "/api/v1/system-logs", [](Call& c) {
    auto type = query(c, "type");
    // An absent or unreadable number becomes 0 through atoll and is then raised to 1, so a request
    // without "lines" gets one entry.
    auto lines = std::max<std::int64_t>(1, std::atoll(query(c, "lines").c_str()));
    auto filter = query(c, "filter");
    const char* levels[] = {"info", "warning", "error"};
    array entries;
    for (int i = 0; i < 30 && static_cast<std::int64_t>(entries.size()) < lines; ++i) {
      auto line = fmt::format("{} {}[{}]: {} message {}", now(), type.empty() ? "syslog" : type, 1000 + i,
                              levels[i % 3], i);
      if (!filter.empty() && line.find(filter) == std::string::npos) continue;
      entries.push_back(object{{"raw", line}, {"level", levels[i % 3]}});
    }
    // Taken before entries is moved into the reply, since the moved-from array could no longer be
    // counted. It is the number of entries returned, not the number generated.
    auto total = static_cast<std::int64_t>(entries.size());
    return Reply::data(object{{"entries", std::move(entries)}, {"type", type}, {"total", total}});
  });
  r.add("POST", "/api/v1/system/repair", [](Call&) {
    return Reply::data(object{{"repairs", toArray({"nginx configuration tested and reloaded",
                                                   "php-fpm pools checked"})}});
  });
}

// Two views of the same jails. The system list leaves out disabled jails and names the banned
// addresses; the jails list includes the disabled ones and gives just a count of bans. With the
// seeded state the first returns postfix and sshd, the second also recidive, both in name order
// because the jails sit in a std::map.
void fail2banRoutes(Router& r) {
  r.add("GET", "/api/v1/system/fail2ban", [](Call& c) {
    array out;
    for (const auto& [name, j] : systemState(c).jails)
      if (j.enabled) out.push_back(jailStatus(name, j));
    return Reply::data(out);
  });
  r.add("POST", "/api/v1/system/fail2ban/unban", [](Call& c) {
    auto b = body(c);
    return unban(c, str(b, "jail"), str(b, "ip"));
  });
  r.add("GET", "/api/v1/fail2ban/jails", [](Call& c) {
    array out;
    for (const auto& [name, j] : systemState(c).jails) out.push_back(jailInfo(name, j));
    return Reply::data(out);
  });
  r.add("PUT", "/api/v1/fail2ban/jails/{jail}", [](Call& c) {
    auto it = systemState(c).jails.find(c.param("jail"));
    if (it == systemState(c).jails.end()) return notFound("jail " + c.param("jail"));
    auto b = body(c);
    auto& j = it->second;
    // The current value serves as the default, so a body of {"bantime": 3600} changes that field
    // alone. A field of the wrong type, such as "3600" in quotes, also leaves the old value.
    j.enabled = flag(b, "enabled", j.enabled);
    j.maxretry = num(b, "maxretry", j.maxretry);
    j.bantime = num(b, "bantime", j.bantime);
    j.findtime = num(b, "findtime", j.findtime);
    return done();
  });
  r.add("DELETE", "/api/v1/fail2ban/jails/{jail}/bans/{ip}",
        [](Call& c) { return unban(c, c.param("jail"), c.param("ip")); });
}

void hostRoutes(Router& r) {
  r.add("POST", "/api/v1/system/orphans", [](Call& c) {
    // A missing list counts as empty, and then every candidate is reported as an orphan.
    auto known = strings(body(c), "known_usernames");
    array out;
    // A site user no row knows is an orphan too: what a create left that never got its row.
    auto users = systemState(c).orphans;
    for (auto& u : siteUsers(c.state))
      if (std::find(users.begin(), users.end(), u) == users.end()) users.push_back(std::move(u));
    for (const auto& u : users) {
      if (std::find(known.begin(), known.end(), u) != known.end()) continue;
      out.push_back(object{{"username", u},
                           {"has_dir", true},
                           {"has_user", true},
                           {"pool_files", toArray({"/etc/php/8.3/fpm/pool.d/" + u + ".conf"})},
                           {"dir_size", 7340032},
                           {"dir_mode", "0750"},
                           {"dir_owner", u},
                           {"home_dir", "/var/www/" + u}});
    }
    return Reply::data(out);
  });
  // A listed name can come from either source, so the sites are tried first and the seeded orphans
  // second. A name found in neither gets a 404, which is also what a second cleanup of the same
  // seeded orphan receives.
  r.add("POST", "/api/v1/system/orphans/cleanup", [](Call& c) {
    auto u = str(body(c), "username");
    auto& o = systemState(c).orphans;
    if (removeSiteOf(c.state, u)) return done();
    if (std::find(o.begin(), o.end(), u) == o.end()) return notFound("orphan " + u);
    o.erase(std::remove(o.begin(), o.end(), u), o.end());
    return done();
  });
  // The command is logged first, whatever answers it. Then the first match wins: a canned reply,
  // the WordPress sites, the Joomla sites, and finally a plain "ok". A canned reply therefore
  // overrides what the simulated sites would have said, and it is returned as a copy, so it
  // answers repeated runs too.
  r.add("POST", "/api/v1/system/run-command", [](Call& c) {
    auto cmd = str(body(c), "command");
    systemState(c).commands.push_back(object{{"command", cmd}, {"at", now()}});
    const auto& answers = c.state.get<CommandAnswers>().byCommand;
    if (auto it = answers.find(cmd); it != answers.end()) return it->second;
    if (auto wp = wordpressSiteCommand(c.state, cmd)) return *wp;
    if (auto joomla = answerJoomlaCommand(c, cmd)) return *joomla;
    return commandOutput("ok\n");
  });
  for (const char* p : {"/api/v1/system/rsync", "/api/v1/system/courier-to-dovecot", "/api/v1/system/panel-nginx",
                        "/api/v1/system/mail-hostname"}) {
    // p is captured by value because the loop variable is gone by the time a request arrives. The
    // pointer itself stays valid, as it refers to a string literal.
    r.add("POST", p, [p](Call& c) {
      systemState(c).commands.push_back(object{{"endpoint", p}, {"at", now()}});
      return done();
    });
  }
  r.add("POST", "/api/v1/agent/apply-roles", [](Call& c) {
    auto b = body(c);
    auto& roles = systemState(c).roles;
    // The whole body replaces the old roles, including other keys it carries, while the answer
    // below is built from its "roles" text alone.
    roles = b;
    array applied;
    std::string list = str(b, "roles");
    std::size_t start = 0;
    // Splits the comma list and skips empty items. For "web,mail" the comma at 3 yields "web",
    // start becomes 4, and the missing second comma yields "mail" and ends the loop. The test is
    // <= because a trailing comma leaves start equal to the size, where substr still returns an
    // empty text.
    while (start <= list.size()) {
      auto comma = list.find(',', start);
      auto role = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!role.empty()) applied.emplace_back(role);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return Reply::data(object{{"roles", list}, {"applied", applied}, {"services_restarted", 2}});
  });
  r.add("GET", "/api/v1/agent/package-versions", [](Call& c) {
    return Reply::data(object{{"hostdeck_installed", "1.4.2"},
                              {"hostdeck_available", "1.5.0"},
                              {"agent_installed", c.version},
                              {"agent_available", "1.5.0"}});
  });
  r.add("POST", "/api/v1/agent/configure-auto-updates", [](Call& c) {
    // Without a boolean "enabled" in the body the switch goes to false. The mysql-remote, security
    // updates and firewall toggle routes behave the same way.
    systemState(c).autoUpdates = flag(body(c), "enabled");
    return done();
  });
  r.add("POST", "/api/v1/agent/upgrade-packages", [](Call&) { return done(); });
  r.add("POST", "/api/v1/agent/update", [](Call& c) {
    // The body is the program itself rather than JSON, so its raw bytes are tested. The counter
    // rises only for accepted uploads.
    if (c.req.body.empty()) return badRequest("empty agent program");
    ++systemState(c).agentUpdates;
    return done();
  });
  r.add("GET", "/api/v1/server/settings", [](Call& c) {
    return Reply::data(object{{"hostname", systemState(c).hostname},
                              {"timezone", systemState(c).timezone},
                              {"os", "Debian GNU/Linux 12 (bookworm)"},
                              {"kernel", "6.1.0-18-amd64"}});
  });
  r.add("GET", "/api/v1/server/ips", [](Call&) {
    return Reply::data(array{object{{"address", "203.0.113.10"}, {"version", "4"}, {"interface", "eth0"}},
                             object{{"address", "2001:db8::10"}, {"version", "6"}, {"interface", "eth0"}}});
  });
  r.add("PUT", "/api/v1/server/settings/hostname", [](Call& c) {
    // A missing, non-text or empty value all arrive here as "", so one test covers the three; the
    // old hostname is kept when it fails.
    auto h = str(body(c), "hostname");
    if (h.empty()) return badRequest("hostname is required");
    systemState(c).hostname = h;
    return done();
  });
  r.add("PUT", "/api/v1/server/settings/timezone", [](Call& c) {
    auto tz = str(body(c), "timezone");
    if (tz.empty()) return badRequest("timezone is required");
    systemState(c).timezone = tz;
    return done();
  });
  r.add("POST", "/api/v1/server/reboot", [](Call&) { return done(); });
  r.add("GET", "/api/v1/web/config", [](Call& c) { return Reply::data(systemState(c).web); });
  r.add("PUT", "/api/v1/web/config", [](Call& c) {
    // Merges key by key: {"http2": false} leaves the other settings alone, and an unknown key is
    // added. A body that is no JSON object changes nothing and still succeeds.
    for (const auto& kv : body(c)) systemState(c).web[kv.key()] = kv.value();
    return done();
  });
  r.add("GET", "/api/v1/system/mysql-remote", [](Call& c) { return Reply::data(object{{"enabled", systemState(c).mysqlRemote}}); });
  r.add("PUT", "/api/v1/system/mysql-remote", [](Call& c) {
    systemState(c).mysqlRemote = flag(body(c), "enabled");
    return done();
  });
  r.add("GET", "/api/v1/system/rspamd-status", [](Call& c) {
    return Reply::data(object{{"running", true}, {"version", "3.8.4"}, {"settings", systemState(c).rspamd}});
  });
  r.add("POST", "/api/v1/system/rspamd-apply", [](Call& c) {
    for (const auto& kv : body(c)) systemState(c).rspamd[kv.key()] = kv.value();
    return done();
  });
  r.add("POST", "/api/v1/system/mail-inbound-whitelist", [](Call& c) {
    // Replaces the object instead of merging, so a caller has to send both "enabled" and "hosts"
    // to keep both.
    systemState(c).inboundWhitelist = body(c);
    return done();
  });
}

void securityRoutes(Router& r) {
  r.add("GET", "/api/v1/security/config", [](Call& c) {
    return Reply::data(object{{"ssh", systemState(c).ssh}, {"unattended_upgrades", systemState(c).unattended}});
  });
  r.add("PUT", "/api/v1/security/ssh", [](Call& c) {
    for (const auto& kv : body(c)) systemState(c).ssh[kv.key()] = kv.value();
    return done();
  });
  r.add("PUT", "/api/v1/security/updates", [](Call& c) {
    systemState(c).unattended = flag(body(c), "enabled");
    return done();
  });
  r.add("GET", "/api/v1/security/audit", [](Call& c) {
    array out;
    for (const auto& [check, message] : kAudit) {
      // Two checks pass from the start. The other three stay at "warning" until the fix route
      // records them, after which fix_action turns empty.
      bool pass = check == "firewall_active" || check == "fail2ban_running" || systemState(c).fixed.contains(check);
      out.push_back(object{{"check", check},
                           {"status", pass ? "pass" : "warning"},
                           {"message", message},
                           {"fix_action", pass ? "" : "fix_" + check}});
    }
    return Reply::data(out);
  });
  r.add("POST", "/api/v1/security/fix", [](Call& c) {
    // Expects the bare check name, such as "ssh_root_login", not the "fix_ssh_root_login" that the
    // audit gives as fix_action.
    auto check = str(body(c), "check");
    auto known = std::find_if(kAudit.begin(), kAudit.end(), [&](const auto& a) { return a.first == check; });
    if (known == kAudit.end()) return badRequest("unknown check " + check);
    systemState(c).fixed[check] = now();
    // Built by hand because "message" has to stand beside "data" at the top level, while
    // Reply::data receives just the data part.
    Reply rep;
    rep.body = boost::json::serialize(object{{"data", object{{"check", check}}}, {"message", "Fixed: " + check}});
    return rep;
  });
  r.add("GET", "/api/v1/firewall/status", [](Call& c) {
    return Reply::data(object{{"enabled", systemState(c).firewallEnabled},
                              {"backend", "nftables"},
                              {"rules", static_cast<std::int64_t>(systemState(c).rules.size())}});
  });
  r.add("GET", "/api/v1/firewall/rules", [](Call& c) { return Reply::data(systemState(c).rules); });
  r.add("POST", "/api/v1/firewall/rules", [](Call& c) {
    auto b = body(c);
    if (b.empty()) return badRequest("rule is required");
    // Stored exactly as sent, so the same object must be sent again to delete it. Duplicates are
    // kept as separate rules.
    systemState(c).rules.push_back(b);
    return done();
  });
  r.add("DELETE", "/api/v1/firewall/rules", [](Call& c) {
    auto b = body(c);
    auto& rules = systemState(c).rules;
    // Compares whole objects: all fields must match in value and type, though key order does not
    // matter. {"port": "22"} alone does not match the seeded rule, nor does a numeric 22. Only the
    // first equal rule is erased, so one of two duplicates remains.
    auto it = std::find(rules.begin(), rules.end(), value(b));
    if (it == rules.end()) return notFound("firewall rule");
    rules.erase(it);
    return done();
  });
  r.add("POST", "/api/v1/firewall/toggle", [](Call& c) {
    systemState(c).firewallEnabled = flag(body(c), "enabled");
    return done();
  });
}

// A restore completes within its own request: the state already reads "done" when the answer says
// "started", so a client that polls the state sees the end at once. The fallback snapshot id is
// the one that list-snapshots returns; keep the two equal.
void recoveryRoutes(Router& r) {
  r.add("POST", "/api/v1/recovery/list-snapshots", [](Call&) {
    return Reply::data(object{{"snapshots", array{object{{"id", "3f9a1c2e"},
                                                         {"time", hoursFromNow(-26)},
                                                         {"hostname", "panel"},
                                                         {"tags", toArray({"panel-state"})}}}}});
  });
  r.add("POST", "/api/v1/recovery/preview", [](Call& c) {
    return Reply::data(object{{"snapshot_id", str(body(c), "snapshot_id", "3f9a1c2e")},
                              {"servers", 1},
                              {"sites", 3},
                              {"databases", 2}});
  });
  r.add("POST", "/api/v1/recovery/restore-panel", [](Call& c) {
    auto snap = str(body(c), "snapshot_id", "3f9a1c2e");
    systemState(c).recovery = object{{"phase", "done"}, {"finished_at", now()}, {"snapshot_id", snap}, {"kind", "panel"}};
    return Reply::data(object{{"started", true}, {"snapshot_id", snap}});
  });
  r.add("POST", "/api/v1/recovery/restore-node", [](Call& c) {
    auto b = body(c);
    if (str(b, "target").empty()) return badRequest("target is required");
    auto snap = str(b, "snapshot_id");
    // Assigned as a whole so that no field of an earlier restore lingers. Unlike the panel
    // restore, a missing snapshot_id stays empty here, and a missing node_server_id becomes 0.
    systemState(c).recovery = object{{"phase", "done"},
                            {"finished_at", now()},
                            {"snapshot_id", snap},
                            {"kind", "node"},
                            {"node_server_id", num(b, "node_server_id")}};
    return Reply::data(object{{"started", true}, {"snapshot_id", snap}});
  });
  r.add("GET", "/api/v1/recovery/state", [](Call& c) { return Reply::data(object{{"state", systemState(c).recovery}}); });
}

}  // namespace

void registerSystemRoutes(Router& r) {
  metricsRoutes(r);
  fail2banRoutes(r);
  hostRoutes(r);
  securityRoutes(r);
  recoveryRoutes(r);
}

// The one place that defines the shape of a command's result; canned replies for answerCommand can
// be built with it.
Reply commandOutput(std::string out, std::string err, int exitCode) {
  return Reply::data(object{{"stdout", std::move(out)}, {"stderr", std::move(err)}, {"exit_code", exitCode}});
}

// Has to be called before the command is run. A second call for the same text replaces the first
// reply.
void answerCommand(FakeAgent& agent, std::string command, Reply reply) {
  agent.withState([&](State& s) { s.get<CommandAnswers>().byCommand[std::move(command)] = std::move(reply); });
}

}  // namespace hd::fake

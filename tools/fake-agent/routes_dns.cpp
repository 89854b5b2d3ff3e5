// PowerDNS zones and certificates.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "fake-agent/routes_util.hpp"

namespace hd::fake {

namespace {

using namespace util;

// The zone's own name loses its final dot, while the names inside rrsets keep theirs; zoneJSON
// puts the dot back on the way out. Each rrset is held as the JSON object that a GET returns.
struct Zone {
  std::string name;  // without the final dot
  std::string kind;
  // Starts at the creation date followed by 01 and goes up by one with each accepted PATCH.
  std::uint32_t serial = 0;
  array rrsets;
  bool dnssec = false;
};

// Both maps live in the agent's state and know nothing of each other: deleting a zone leaves the
// certificates of its domain in place.
struct DNSState {
  std::map<std::string, Zone> zones;
  std::map<std::string, object> certs;  // by domain: the CertInfo members plus "cert_pem", "key_pem"
};

DNSState& dnsState(Call& c) { return c.state.get<DNSState>(); }

// Strips all dots at the end, so "example.com." and "example.com" reach the same map key. A lone
// "." becomes empty, which zone creation then refuses. Case is left as it is.
std::string bare(std::string_view name) {
  std::string s(name);
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Takes the digits of the date: "2024-05-01" gives 20240501, times 100 plus 1 is 2024050101, which
// still fits 32 bits.
std::uint32_t firstSerial() {
  auto today = now();  // "YYYY-MM-DD..."
  return static_cast<std::uint32_t>(std::stoul(today.substr(0, 4) + today.substr(5, 2) + today.substr(8, 2)) * 100 + 1);
}

// The rrsets member is left out when the zone has none, even if records were asked for, so a
// reader must cope with its absence.
object zoneJSON(const Zone& z, bool withRecords) {
  object o{{"id", z.name + "."}, {"name", z.name + "."}, {"kind", z.kind}, {"serial", z.serial}};
  if (withRecords && !z.rrsets.empty()) o["rrsets"] = z.rrsets;
  return o;
}

// Builds the same four members that the PATCH route stores, so that route can find and replace
// these sets by name and type. The name has to come with its final dot.
object rrset(const std::string& name, const std::string& type, int ttl, std::vector<std::string> contents) {
  array recs;
  for (auto& content : contents) recs.push_back(object{{"content", content}, {"disabled", false}});
  return {{"name", name}, {"type", type}, {"ttl", ttl}, {"records", recs}};
}

// The pointer leads into the map and holds until that zone is erased; adding other zones does not
// move it. Null means there is no such zone.
Zone* findZone(Call& c, std::string_view name) {
  auto it = dnsState(c).zones.find(bare(name));
  return it == dnsState(c).zones.end() ? nullptr : &it->second;
}

void zoneRoutes(Router& r) {
  r.add("GET", "/api/v1/dns/zones", [](Call& c) {
    array out;
    for (const auto& [n, z] : dnsState(c).zones) out.push_back(zoneJSON(z, false));
    return Reply::data(out);
  });
  r.add("POST", "/api/v1/dns/zones", [](Call& c) {
    auto b = body(c);
    auto name = bare(str(b, "name"));
    // Tested after bare(), so a name made only of dots is refused as well.
    if (name.empty()) return badRequest("name is required");
    if (dnsState(c).zones.contains(name)) return Reply::error(409, "Conflict: zone " + name + ". already exists");
    Zone z{name, str(b, "kind", "Native"), firstSerial(), {}, false};
    z.rrsets.push_back(rrset(name + ".", "SOA", 3600,
                             {fmt::format("ns1.{0}. hostmaster.{0}. {1} 10800 3600 604800 3600", name, z.serial)}));
    z.rrsets.push_back(rrset(name + ".", "NS", 3600, {"ns1." + name + ".", "ns2." + name + "."}));
    // Rendered before the move on the next line, which leaves z without its contents.
    auto out = zoneJSON(z, true);
    dnsState(c).zones[name] = std::move(z);
    return Reply::data(out, 201);
  });
  r.add("GET", "/api/v1/dns/zones/{zone}", [](Call& c) {
    auto* z = findZone(c, c.param("zone"));
    if (!z) return Reply::error(404, "Not Found");
    return Reply::data(zoneJSON(*z, true));
  });
  r.add("DELETE", "/api/v1/dns/zones/{zone}", [](Call& c) {
    // erase returns how many entries went, so 0 means the zone was not there.
    if (!dnsState(c).zones.erase(bare(c.param("zone")))) return Reply::error(404, "Not Found");
    return done();
  });
  r.add("PATCH", "/api/v1/dns/zones/{zone}/records", [](Call& c) {
    auto* z = findZone(c, c.param("zone"));
    if (!z) return Reply::error(404, "Not Found");
    auto b = body(c);
    auto* sets = b.if_contains("rrsets");
    if (!sets || !sets->is_array()) return badRequest("rrsets must be a list");
    // Checked as a whole first: like PowerDNS, a refused change alters nothing, and two sets
    // of one name and type in one change are refused.
    std::set<std::pair<std::string, std::string>> seen;
    // This first pass only reads. Any return from it leaves the records and the serial as they
    // were.
    for (const auto& v : sets->get_array()) {
      if (!v.is_object()) return badRequest("rrset must be an object");
      const auto& rs = v.get_object();
      auto name = str(rs, "name"), type = str(rs, "type"), change = str(rs, "changetype", "REPLACE");
      if (!name.ends_with(".")) return badRequest("rrset name must end with a dot: " + name);
      if (change != "REPLACE" && change != "DELETE") return badRequest("unknown changetype " + change);
      auto lower = name;
      // The parameter is unsigned char because tolower is undefined for negative values, which a
      // plain char may hold.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      // The changetype is not part of the key, so a DELETE and a REPLACE of one name and type in
      // the same request collide too.
      if (!seen.emplace(lower, type).second)
        return Reply::error(422, "Duplicate RRset " + name + " IN " + type + " with changetype: " + change);
      // Address records must hold an address of their family, else the whole change is refused.
      if (auto* recs = rs.if_contains("records"); recs && recs->is_array() && (type == "A" || type == "AAAA"))
        for (const auto& rec : recs->get_array()) {
          // A record that is no object yields an empty content, which the address test below turns
          // down.
          auto content = rec.is_object() ? str(rec.get_object(), "content") : std::string();
          // Sixteen bytes hold an IPv6 address, the larger of the two. The parsed bytes are
          // dropped; only the return value matters.
          unsigned char buf[16];
          // inet_pton returns 1 only for a well-formed address of the family asked for, so "::1"
          // under A fails, and so does "10.0.0".
          if (inet_pton(type == "A" ? AF_INET : AF_INET6, content.c_str(), buf) != 1)
            return Reply::error(422, "Record " + name + "/" + type + " '" + content + "': Not in expected format");
        }
    }
    // The second pass applies the sets in order. It may call get_object unchecked because the
    // first pass refused everything that was not an object.
    for (const auto& v : sets->get_array()) {
      const auto& rs = v.get_object();
      auto name = str(rs, "name"), type = str(rs, "type"), change = str(rs, "changetype", "REPLACE");
      auto& list = z->rrsets;
      // The old set goes first for both change types: DELETE is then finished, and REPLACE appends
      // the new one. Deleting a set that does not exist therefore succeeds without effect on the
      // list.
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const value& e) {
                                  return str(e.as_object(), "name") == name && str(e.as_object(), "type") == type;
                                }),
                 list.end());
      if (change == "REPLACE") {
        // Only these members are stored, so changetype and anything else in the request does not
        // show up in later answers.
        object stored{{"name", name}, {"type", type}, {"ttl", num(rs, "ttl", 3600)}};
        auto* recs = rs.if_contains("records");
        // Missing records, or records that are not a list, are stored as an empty list, so the
        // member is there in each stored set.
        stored["records"] = recs && recs->is_array() ? *recs : value(array{});
        list.push_back(std::move(stored));
      }
    }
    // One step per request, however many sets it changed.
    ++z->serial;
    return done();
  });
  r.add("GET", "/api/v1/dns/zones/{zone}/dnssec", [](Call& c) {
    auto* z = findZone(c, c.param("zone"));
    if (!z) return Reply::error(404, "Not Found");
    array ds;
    // The DS line is built for each request and kept nowhere; with DNSSEC off the list stays
    // empty.
    if (z->dnssec) ds.emplace_back(fmt::format("{}. IN DS 12345 13 2 {}", z->name, randomHex(32)));
    return Reply::data(object{{"enabled", z->dnssec}, {"ds_records", ds}});
  });
  r.add("PUT", "/api/v1/dns/zones/{zone}/dnssec", [](Call& c) {
    auto* z = findZone(c, c.param("zone"));
    if (!z) return Reply::error(404, "Not Found");
    auto b = body(c);
    // Presence is tested apart from the value, so that {"enabled": false} switches DNSSEC off
    // while {} is an error.
    if (!b.contains("enabled")) return badRequest("enabled is required");
    z->dnssec = flag(b, "enabled");
    return done();
  });
  r.add("GET", "/api/v1/dns/settings", [](Call&) {
    return Reply::data(object{{"pdns_version", "4.7.3"},
                              {"api_enabled", true},
                              {"default_soa_edit", "INCEPTION-INCREMENT"},
                              {"listen_address", "0.0.0.0:53"}});
  });
  r.add("GET", "/api/v1/dns/pdns-config", [](Call&) {
    return Reply::data(object{{"pdns_api_url", "http://127.0.0.1:8081/api/v1"}, {"pdns_api_key", "fake-pdns-api-key"}});
  });
}

// A certificate record as the agent keeps it; the PEMs are a fresh self-signed pair.
object certificate(const std::string& domain, const std::string& type, const std::vector<std::string>& sans,
                   std::string certPEM = {}, std::string keyPEM = {}) {
  // An empty certificate asks for a generated pair, and a key passed without a certificate is
  // replaced along with it. If generating fails, the record is still made, with the PEMs as they
  // were passed.
  if (certPEM.empty()) {
    auto gen = generateCertificate(domain);
    if (gen) {
      certPEM = gen->certPEM;
      keyPEM = gen->keyPEM;
    }
  }
  array names;
  names.emplace_back(domain);
  for (const auto& s : sans)
    if (s != domain) names.emplace_back(s);
  // Only the type "letsencrypt" gets the first directory; "wildcard", "custom" and the "server-"
  // types share the second. The paths are just reported, as the PEMs themselves sit in the record.
  auto dir = type == "letsencrypt" ? "/etc/letsencrypt/live/" + domain : "/etc/ssl/hostdeck/" + domain;
  // The expiry is 24 * 90 = 2160 hours from now for every type; it is not read from a PEM that the
  // caller supplied.
  return {{"domain", domain},
          {"cert_type", type},
          {"cert_path", dir + "/fullchain.pem"},
          {"key_path", dir + "/privkey.pem"},
          {"san_names", names},
          {"obtained_at", now()},
          {"expires_at", hoursFromNow(24 * 90)},
          {"cert_pem", certPEM},
          {"key_pem", keyPEM}};
}

// Works on a copy, so the stored record keeps its PEMs. The list and info routes answer through
// here, which leaves the cert route as the one that hands out the key.
object info(const object& cert) {
  object o = cert;
  o.erase("cert_pem");
  o.erase("key_pem");
  return o;
}

void certRoutes(Router& r) {
  r.add("POST", "/api/v1/ssl/obtain", [](Call& c) {
    auto b = body(c);
    auto domain = str(b, "domain");
    if (domain.empty() || str(b, "email").empty()) return badRequest("domain and email are required");
    // Replaces whatever certificate the domain had, of any type, since the map holds one per
    // domain. The key is the domain as sent, without bare().
    dnsState(c).certs[domain] = certificate(domain, "letsencrypt", strings(b, "aliases"));
    return done();
  });
  r.add("POST", "/api/v1/ssl/obtain-wildcard", [](Call& c) {
    auto b = body(c);
    auto domain = str(b, "domain");
    if (domain.empty() || str(b, "pdns_api_key").empty()) return badRequest("domain and pdns_api_key are required");
    // With the wildcard as its one extra name, san_names becomes the domain followed by "*." and
    // the domain.
    auto cert = certificate(domain, "wildcard", {"*." + domain});
    dnsState(c).certs[domain] = cert;
    return Reply::data(object{{"domain", domain},
                              {"wildcard", "*." + domain},
                              {"cert_path", cert.at("cert_path")},
                              {"key_path", cert.at("key_path")},
                              {"expiry", cert.at("expires_at")}});
  });
  r.add("POST", "/api/v1/ssl/revoke", [](Call& c) {
    auto domain = str(body(c), "domain");
    if (!dnsState(c).certs.erase(domain)) return notFound("certificate of " + domain);
    return done();
  });
  r.add("POST", "/api/v1/ssl/install-custom", [](Call& c) {
    auto b = body(c);
    auto domain = str(b, "domain");
    if (domain.empty() || str(b, "cert_pem").empty() || str(b, "key_pem").empty())
      return badRequest("domain, cert_pem and key_pem are required");
    dnsState(c).certs[domain] = certificate(domain, "custom", {}, str(b, "cert_pem"), str(b, "key_pem"));
    return done();
  });
  r.add("POST", "/api/v1/ssl/install-server", [](Call& c) {
    auto b = body(c);
    auto host = str(b, "hostname"), mode = str(b, "mode");
    if (host.empty()) return badRequest("hostname is required");
    // Just the exact mode "custom" demands PEMs from the caller; any other value, or none, gets a
    // generated pair.
    if (mode == "custom") {
      if (str(b, "cert_pem").empty() || str(b, "key_pem").empty()) return badRequest("cert_pem and key_pem are required");
      dnsState(c).certs[host] = certificate(host, "server-" + str(b, "service"), {}, str(b, "cert_pem"), str(b, "key_pem"));
    } else {
      dnsState(c).certs[host] = certificate(host, "server-" + str(b, "service"), {});
    }
    return done();
  });
  r.add("GET", "/api/v1/ssl/list", [](Call& c) {
    array out;
    for (const auto& [d, cert] : dnsState(c).certs) out.push_back(info(cert));
    return Reply::data(out);
  });
  r.add("GET", "/api/v1/ssl/{domain}/info", [](Call& c) {
    auto it = dnsState(c).certs.find(c.param("domain"));
    if (it == dnsState(c).certs.end()) return notFound("certificate of " + c.param("domain"));
    return Reply::data(info(it->second));
  });
  r.add("GET", "/api/v1/ssl/{domain}/cert", [](Call& c) {
    auto it = dnsState(c).certs.find(c.param("domain"));
    if (it == dnsState(c).certs.end()) return notFound("certificate of " + c.param("domain"));
    return Reply::data(object{{"cert_pem", it->second.at("cert_pem")}, {"key_pem", it->second.at("key_pem")}});
  });
}

}  // namespace

// Only registers handlers. Each of them looks its state up through the Call at request time, so
// the order of the two groups does not matter to the data.
void registerDNSRoutes(Router& r) {
  zoneRoutes(r);
  certRoutes(r);
}

}  // namespace hd::fake

/*
 * Turns an import plan into item rows and, after a run, maps the run's warning texts back onto
 * those rows. A row is identified by type, source name and customer login; sessionItemsFromPlan
 * and indexPlan both walk a site through forEachSiteObject, so rows and warning keys agree.
 * attributeWarnings has to run first: it sorts the warnings into errors, keep and skipped, and
 * skipForItem and warningForItem then look single items up in that result. No state is held
 * between calls.
 */
#include "handlers/import/session_items.hpp"

#include <array>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace hd::handlers {

namespace plesk = services::plesk;

namespace {

// SessionID stays unset here, because the session has no id until storeSession has inserted it.
models::ImportSessionItem sessionItem(std::string_view type, std::string_view name, std::string_view login) {
  models::ImportSessionItem it;
  it.Type = std::string(type);
  it.SourceName = std::string(name);
  it.CustomerLogin = std::string(login);
  it.Status = "pending";
  return it;
}

// The object items of one site, the site item excluded.
template <class Fn>
void forEachSiteObject(const plesk::SitePlan& s, Fn&& fn) {
  for (const auto& d : s.Databases) fn("database", d.Name);
  for (const auto& m : s.Mailboxes) fn("mailbox", m.Address);
  for (const auto& f : s.Forwarders) fn("forwarder", f.Source);
  // A zone is one item however many records it has, and it shares its name with the site item, so
  // the type is needed to tell the two apart.
  if (!s.DNSRecords.empty()) fn("dns_zone", s.Domain);
  for (const auto& f : s.FTPAccounts) fn("ftp", f.Login);
  for (const auto& j : s.CronJobs) fn("cronjob", j.Command);
}

// How a warning names its item: the text before the name, what follows the name, the
// item's kind, and whether the named object failed as a whole (its objects never made).
struct warningForm {
  std::string_view prefix;
  std::string_view after;
  std::string_view type;
  bool whole;
};
// attributeWarnings tries the forms from top to bottom and stops at the first whose name is in the
// plan. "FTP bob home /x: refused" meets the first FTP form, finds no login "bob home /x", and so
// reaches the second one, which yields "bob". Cron jobs have no form; they take a warning just
// through their site or customer.
constexpr std::array<warningForm, 24> kWarningForms{{
    {"reseller ", ": ", "customer", true},
    {"customer ", ": ", "customer", true},
    {"create subscription for ", ": ", "customer", false},
    {"site ", ": ", "site", true},
    {"alias ", ": ", "site", true},
    {"create alias ", " \u2192 ", "site", true},
    {"agent create site ", ": ", "site", false},
    {"create domain record for ", ": ", "site", false},
    {"import Roundcube data for ", ": ", "site", false},
    {"rsync web files for ", ": ", "site", false},
    {"fix WP db password for ", ": ", "site", false},
    {"auto-register WordPress for ", ": ", "site", false},
    {"DNS for ", ": ", "dns_zone", false},
    {"create DNS zone record for ", ": ", "dns_zone", false},
    {"patch DNS records for ", ": ", "dns_zone", false},
    {"database ", ": ", "database", false},
    {"import SQL dump for ", ": ", "database", false},
    {"import db ", " via SSH: ", "database", false},
    {"mailbox ", ": ", "mailbox", false},
    {"maildir sync ", ": ", "mailbox", false},
    {"sync maildir ", ": ", "mailbox", false},
    {"forwarder ", ": ", "forwarder", false},
    {"FTP ", ": ", "ftp", false},
    {"FTP ", " home ", "ftp", false},  // refused home directory
}};

// Notes of a run that go on as planned.
bool informationalWarning(std::string_view w) {
  // Both texts also fit a form marked whole. Without this test "customer bob: server_id 7 ignored"
  // would mark bob as failed and hold back all his sites.
  return (w.starts_with("customer ") && w.find(": server_id ") != std::string_view::npos &&
          w.ends_with(" ignored")) ||
         (w.starts_with("alias ") && w.ends_with(", creating as standalone site"));
}

// Lookup tables for one attributeWarnings call. A name maps to several logins because different
// customers may hold an item of the same type and name.
struct planIndex {
  // (type, name) → the logins whose plan entries hold such an item.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>, std::less<>> logins;
  // (login, domain) → the site's object items.
  std::map<std::pair<std::string, std::string>, std::vector<ItemKey>> siteObjects;
  // Login → its site items and their objects in plan order; the customer item itself is not among
  // them.
  std::map<std::string, std::vector<ItemKey>> customerObjects;
};

planIndex indexPlan(const plesk::ImportPlan& plan) {
  planIndex ix;
  auto add = [&](std::string_view type, const std::string& name, const std::string& login) {
    auto& v = ix.logins[{std::string(type), name}];
    // Customers are walked one after another, so a name repeated within one customer finds its
    // login at the back and is not added twice.
    if (v.empty() || v.back() != login) v.push_back(login);
  };
  for (const auto& c : plan.Customers) {
    add("customer", c.PleskLogin, c.PleskLogin);
    // References into a std::map stay valid while other entries are added, so this one can be used
    // through the whole loop. The entry exists even for a customer without sites.
    auto& all = ix.customerObjects[c.PleskLogin];
    for (const auto& s : c.Sites) {
      add("site", s.Domain, c.PleskLogin);
      all.push_back({"site", s.Domain, c.PleskLogin});
      auto& objs = ix.siteObjects[{c.PleskLogin, s.Domain}];
      forEachSiteObject(s, [&](std::string_view type, const std::string& name) {
        add(type, name, c.PleskLogin);
        objs.push_back({std::string(type), name, c.PleskLogin});
        all.push_back({std::string(type), name, c.PleskLogin});
      });
    }
  }
  return ix;
}

}  // namespace

sessionItemSet sessionItemsFromPlan(const plesk::ImportPlan& plan) {
  sessionItemSet out;
  for (const auto& c : plan.Customers) {
    ++out.totalCustomers;
    out.items.push_back(sessionItem("customer", c.PleskLogin, c.PleskLogin));
    for (const auto& s : c.Sites) {
      ++out.totalSites;
      out.totalDatabases += static_cast<std::int64_t>(s.Databases.size());
      out.totalMailboxes += static_cast<std::int64_t>(s.Mailboxes.size());
      out.items.push_back(sessionItem("site", s.Domain, c.PleskLogin));
      forEachSiteObject(s, [&](std::string_view type, const std::string& name) {
        out.items.push_back(sessionItem(type, name, c.PleskLogin));
      });
    }
  }
  return out;
}

WarningAttribution attributeWarnings(const plesk::ImportPlan& runPlan, const std::vector<std::string>& warnings) {
  WarningAttribution out;
  if (warnings.empty()) return out;
  const auto ix = indexPlan(runPlan);
  std::set<std::tuple<std::string, std::string, std::string>> seen, kept;
  auto keepAll = [&](const std::vector<ItemKey>& keys) {
    for (const auto& k : keys)
      if (kept.insert({k.type, k.name, k.login}).second) out.keep.push_back(k);
  };
  constexpr std::string_view kResellerSites = "sites of reseller ";
  constexpr std::string_view kNotImported = " are not imported";
  for (const auto& w : warnings) {
    if (informationalWarning(w)) continue;
    std::string_view text(w);
    if (text.starts_with(kResellerSites) && text.ends_with(kNotImported)) {
      // "sites of reseller bob are not imported" has 38 characters; less 18 for the prefix and 17
      // for the ending, 3 remain: "bob".
      auto login = text.substr(kResellerSites.size(), text.size() - kResellerSites.size() - kNotImported.size());
      if (auto c = ix.customerObjects.find(std::string(login)); c != ix.customerObjects.end())
        for (const auto& k : c->second) out.skipped.emplace_back(k, w);
      continue;
    }
    for (const auto& form : kWarningForms) {
      if (!text.starts_with(form.prefix)) continue;
      auto rest = text.substr(form.prefix.size());
      bool matched = false;
      // A name may itself hold the separator: try each place it occurs.
      for (auto pos = rest.find(form.after); pos != std::string_view::npos; pos = rest.find(form.after, pos + 1)) {
        auto it = ix.logins.find(std::pair<std::string, std::string>(std::string(form.type), std::string(rest.substr(0, pos))));
        // With the rest "a: b: lost" the names tried are "a" and then "a: b"; the shortest one
        // that the plan holds wins.
        if (it == ix.logins.end()) continue;
        matched = true;
        // The warning text gives no login beside the item's name, so each customer whose plan
        // holds that item gets the warning.
        for (const auto& login : it->second) {
          ItemKey key{std::string(form.type), std::string(rest.substr(0, pos)), login};
          // A later warning about the same item adds no error, but the steps below still run for
          // it: "rsync web files for a.de: ..." followed by "site a.de: ..." leaves the first as
          // the error and still keeps the objects of a.de.
          if (seen.insert({key.type, key.name, key.login}).second) out.errors.emplace_back(key, w);
          if (!form.whole) continue;
          // A failed customer keeps its sites and their objects, a failed site just its objects.
          // The failed item itself is in errors, not in keep.
          if (form.type == "customer") {
            if (auto c = ix.customerObjects.find(login); c != ix.customerObjects.end()) keepAll(c->second);
          } else if (auto s = ix.siteObjects.find({login, key.name}); s != ix.siteObjects.end()) {
            keepAll(s->second);
          }
        }
        break;
      }
      // When the prefix fits but no name was found, the search goes on with the next form; a
      // warning that fits none is left out of the result.
      if (matched) break;
    }
  }
  return out;
}

std::optional<std::string> siteOfItem(const plesk::CustomerPlan& customer, std::string_view type,
                                      std::string_view name) {
  if (type == "customer") return std::nullopt;
  for (const auto& s : customer.Sites) {
    // A dns_zone name is compared with the domain directly, so it resolves even for a site without
    // DNS records.
    if ((type == "site" || type == "dns_zone") && s.Domain == name) return s.Domain;
    std::optional<std::string> found;
    forEachSiteObject(s, [&](std::string_view t, const std::string& n) {
      // The walk cannot be stopped from inside the callback, so the test on found only spares
      // further comparisons.
      if (!found && t == type && n == name) found = s.Domain;
    });
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<std::string> skipForItem(const WarningAttribution& a, const models::ImportSessionItem& item) {
  for (const auto& [key, warning] : a.skipped)
    if (key.type == item.Type && key.name == item.SourceName && key.login == item.CustomerLogin) return warning;
  return std::nullopt;
}

// Expects the plan entry of the item's own customer, since the site is looked up there while the
// login comes from the item. Errors are scanned in warning order, so an earlier warning about the
// site wins over a later one about the item itself.
std::optional<std::string> warningForItem(const WarningAttribution& a, const plesk::CustomerPlan& customer,
                                          const models::ImportSessionItem& item) {
  const auto site = siteOfItem(customer, item.Type, item.SourceName);
  for (const auto& [key, warning] : a.errors) {
    if (key.login != item.CustomerLogin) continue;
    // A customer key needs no name check: indexPlan gives it the login as its name, and the login
    // has already been compared.
    if ((key.type == item.Type && key.name == item.SourceName) || key.type == "customer" ||
        (site && key.type == "site" && key.name == *site))
      return warning;
  }
  return std::nullopt;
}

Result<std::string> webFilesSourcePath(const plesk::SitePlan& site) {
  const auto& ref = site.WebFilesRef;
  if (ref.empty()) return "/var/www/vhosts/" + site.Domain + "/httpdocs/";
  if (!ref.starts_with("ssh://")) return ref;
  auto slash = ref.find('/', 6);
  if (slash == std::string::npos) return failf("web files reference {:?} names no path", ref);
  return ref.substr(slash);
}

}  // namespace hd::handlers

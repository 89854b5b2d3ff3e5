/*
 * Finds subscriptions, certificates, disk usage and server states that call for a mail and sends
 * it through a Notifier or an EventEmitter. runNotificationChecks runs the checks one after
 * another; the customer checks walk database rows in batches, turn them into Candidate values and
 * drop those without a customer or login user or already mailed. What was mailed is known from two
 * sources: the day's notification_logs rows and a SentThisRun set that a check creates before its
 * walk and shares across its batches. The server checks mail the admin address alone and consult
 * the log through adminMailedSince. StartNotificationWorker registers the run with the scheduler.
 */
#include "services/notification_worker.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pqxx/result>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/scheduler.hpp"
#include "db/id_batches.hpp"
#include "models/hosting.hpp"
#include "models/panel.hpp"
#include "services/events.hpp"
#include "services/notifier.hpp"
#include "services/notifier_slot.hpp"

namespace hd::services {
namespace {
namespace nwk {

using namespace std::chrono_literals;

// NULL becomes an empty string, which is how the LEFT JOIN columns of a missing customer, user,
// package or reseller arrive in a Candidate.
std::string text(const pqxx::field& f) { return f.is_null() ? std::string() : std::string(f.c_str()); }
// Keeps NULL apart from a number, since the mailing checks must tell a row without a customer from
// one with an id.
std::optional<std::uint64_t> id(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::uint64_t>();
}

// Days are counted in UTC: 23:59 and 00:01 UTC fall on different days whatever the server's time
// zone is.
TimePoint utcMidnight(TimePoint t) { return std::chrono::floor<std::chrono::days>(t); }

// One candidate of checks A to D with what the mails need of its customer, login user,
// package and reseller.
struct Candidate {
  // Stays 0 for candidates of check C, which carry no subscription.
  std::uint64_t subscriptionID = 0;  // A, B, D
  std::string domain;                // subscription's main domain, or C's domain name
  std::string expiresAt;             // DD.MM.YYYY
  // Empty when the join found no customer; such a row is passed over by the mailing checks.
  std::optional<std::uint64_t> customerID;
  std::string firstName, lastName, customerEmail;
  // Taken from the joined user's id, not from the language, so an empty language does not read as
  // a missing user.
  bool hasUser = false;
  std::string language;
  bool hasPackage = false;
  std::string packageName;
  // Both are 0 when the column is NULL; checkDiskQuota skips values below 1 and so never divides
  // by such a quota.
  std::int64_t diskQuotaMB = 0, diskUsageMB = 0;
  std::string resellerEmail;  // the reseller's login address, "" without one

  std::string customerName() const { return firstName + " " + lastName; }
  // Without a stored language the mail goes out in German, which is also the language
  // RenderTemplate falls back to.
  std::string lang() const { return language.empty() ? "de" : language; }
};

// Customer, login user, package and the reseller's login user of subscription rows "s".
constexpr std::string_view kSubscriptionSelect =
    "SELECT s.id, s.main_domain, to_char(s.expires_at AT TIME ZONE 'UTC', 'DD.MM.YYYY'), c.id, c.first_name, "
    "c.last_name, c.email, u.id IS NOT NULL, u.language, p.id IS NOT NULL, p.name, p.disk_quota_mb, "
    "s.disk_usage_mb, ru.email "
    "FROM subscriptions s LEFT JOIN customers c ON c.id = s.customer_id LEFT JOIN users u ON u.id = c.user_id "
    "LEFT JOIN packages p ON p.id = s.package_id LEFT JOIN resellers r ON r.id = c.reseller_id "
    "LEFT JOIN users ru ON ru.id = r.user_id";

// Reads columns by position, so the order here must match kSubscriptionSelect: a column added in
// the middle of the SELECT shifts each index after it. The two flags come from IS NOT NULL and so
// always hold a value; the columns of the joined tables can be NULL and go through text, id or an
// explicit test.
std::vector<Candidate> subscriptionCandidates(const pqxx::result& rows) {
  std::vector<Candidate> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    Candidate c;
    c.subscriptionID = r[0].as<std::uint64_t>();
    c.domain = text(r[1]);
    c.expiresAt = text(r[2]);
    c.customerID = id(r[3]);
    c.firstName = text(r[4]);
    c.lastName = text(r[5]);
    c.customerEmail = text(r[6]);
    c.hasUser = r[7].as<bool>();
    c.language = text(r[8]);
    c.hasPackage = r[9].as<bool>();
    c.packageName = text(r[10]);
    c.diskQuotaMB = r[11].is_null() ? 0 : r[11].as<std::int64_t>();
    c.diskUsageMB = r[12].is_null() ? 0 : r[12].as<std::int64_t>();
    c.resellerEmail = text(r[13]);
    out.push_back(std::move(c));
  }
  return out;
}

// Positions follow the SELECT in eachExpiringCertificateBatch. Column 0, the domain's id, is not
// kept, and the package, disk and reseller fields stay at their defaults, so callbacks for
// certificates must not rely on them.
std::vector<Candidate> certificateCandidates(const pqxx::result& rows) {
  std::vector<Candidate> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    Candidate c;
    c.domain = text(r[1]);
    c.expiresAt = text(r[2]);
    c.customerID = id(r[3]);
    c.firstName = text(r[4]);
    c.lastName = text(r[5]);
    c.customerEmail = text(r[6]);
    c.hasUser = r[7].as<bool>();
    c.language = text(r[8]);
    out.push_back(std::move(c));
  }
  return out;
}

using CandidateBatch = std::function<void(const std::vector<Candidate>&)>;

// The subscriptions `cond` selects, a batch at a time by id, each batch handed to `fn`.
Result<db::BatchWalk> eachSubscriptionBatch(db::DB& db, std::string_view cond, const db::Params& params,
                                            const CandidateBatch& fn) {
  // The callback ends with ok() whatever `fn` did, so a mail that fails does not stop the walk.
  // When the walk itself fails, earlier batches may already have been mailed.
  return db::walkByID(db, kSubscriptionSelect, "s.id", cond, params, [&](const pqxx::result& rows) -> Status {
    fn(subscriptionCandidates(rows));
    return ok();
  });
}

// The window is open at its start and closed at its end: a certificate that expires exactly at
// `now` is left out, one that expires exactly 336 hours later is included. The database formats
// the date in UTC, so the text in the mail does not depend on the session's time zone.
Result<db::BatchWalk> eachExpiringCertificateBatch(db::DB& db, TimePoint now, const CandidateBatch& fn) {
  return db::walkByID(
      db,
      "SELECT d.id, d.name, to_char(d.ssl_expiry AT TIME ZONE 'UTC', 'DD.MM.YYYY'), c.id, c.first_name, c.last_name, "
      "c.email, u.id IS NOT NULL, u.language "
      "FROM domains d LEFT JOIN customers c ON c.id = d.customer_id LEFT JOIN users u ON u.id = c.user_id",
      "d.id", "d.ssl_enabled = true AND d.ssl_expiry IS NOT NULL AND d.ssl_expiry > $1 AND d.ssl_expiry <= $2",
      {now, now + std::chrono::hours(336)}, [&](const pqxx::result& rows) -> Status {
        fn(certificateCandidates(rows));
        return ok();
      });
}

// The (event, customer, item) sends of one check's run so far: a later batch meets a send
// of an earlier one even before its log row is written (check D's emitter writes it in the
// background). It holds the run's mails, not its rows.
using SentThisRun = std::set<std::tuple<std::string, std::uint64_t, std::string>>;

// (event, customer, item) of the log rows written since UTC midnight for the customers of
// one batch, with the sends of the run so far; "" for no item.
class MailedToday {
 public:
  // Loads log rows for the customers of this batch only, so the memory needed follows the batch
  // and not the day's log. The result keeps a pointer to `sent`, which must outlive it; the checks
  // therefore need the set declared outside the walk.
  static MailedToday read(db::DB& db, const std::vector<std::string>& events, TimePoint now,
                          const std::vector<Candidate>& batch, SentThisRun& sent) {
    MailedToday m(sent);
    std::vector<std::uint64_t> customers;
    for (const auto& c : batch)
      if (c.customerID) customers.push_back(*c.customerID);
    // Callers skip rows without a customer, so there is nothing to look up.
    if (customers.empty()) return m;
    // COALESCE turns a NULL item into "", the value has() and add() use for mails about a customer
    // as a whole. DISTINCT folds the several rows that Send writes when one mail goes to more than
    // one recipient.
    auto rows = db.query(
        "SELECT DISTINCT event_key, customer_id, COALESCE(item, '') FROM notification_logs "
        "WHERE event_key = ANY($1::text[]) AND created_at >= $2 AND customer_id = ANY($3::bigint[])",
        {db::textArray(events), utcMidnight(now), db::idArray(customers)});
    if (!rows) {
      // Without the log the rule cannot be kept; mailing again beats never mailing.
      log::error("notification worker: failed to read today's notification log", {{"error", rows.error()}});
      // The result is still bound to the run's set, so repeats within this run are caught even
      // then.
      return m;
    }
    for (const auto& r : *rows) m.seen_.emplace(text(r[0]), r[1].as<std::uint64_t>(), text(r[2]));
    return m;
  }
  // Compares the exact triple, so a warning does not hide a critical event and one domain does not
  // hide another.
  bool has(const std::string& event, std::uint64_t customerID, const std::string& item = {}) const {
    std::tuple<std::string, std::uint64_t, std::string> k{event, customerID, item};
    return seen_.contains(k) || sent_->contains(k);
  }
  // A send of this run: a second row of the same customer, in this batch or a later one, is
  // skipped.
  void add(const std::string& event, std::uint64_t customerID, const std::string& item = {}) {
    sent_->emplace(event, customerID, item);
  }

 private:
  explicit MailedToday(SentThisRun& sent) : sent_(&sent) {}
  std::set<std::tuple<std::string, std::uint64_t, std::string>> seen_;
  // Owned by the check and shared by the MailedToday objects of its batches.
  SentThisRun* sent_;
};

// The rows a run's checks read and the most one of them held at once.
void tally(NotificationRun& run, const Result<db::BatchWalk>& walk) {
  // A failed walk leaves the totals as they were.
  if (!walk) return;
  run.candidates += walk->rows;
  // A maximum and not a sum, because the checks run one after another: batches of 500 and 200 rows
  // give 500.
  run.mostRowsHeld = std::max(run.mostRowsHeld, walk->mostHeld);
}

// The comparison is strict, so a caller that wants to include an instant must pass one just before
// it. Rows of either status count, and a failed count reads as not mailed, which leads to a mail
// rather than to silence.
bool adminMailedSince(db::DB& db, const char* event, const std::string& admin, TimePoint since) {
  auto n = db.count<models::NotificationLog>(
      db::where("event_key = $1 AND recipient = $2 AND created_at > $3", std::string(event), admin, since));
  return n && *n > 0;
}

// Overwrites keys of the same name in `v`. The logo is finished HTML, which fillPlaceholders
// inserts unescaped under this one key; LogoHTML takes the panel URL to complete a logo path that
// starts with a slash.
void addBranding(NotifyValues& v, const Branding& b) {
  v["panel_name"] = b.PanelName;
  v["panel_url"] = b.PanelURL;
  v["panel_logo_html"] = LogoHTML(b.LogoURL, b.PanelURL);
}

// Callers treat an event without a row like a failed read: the check that asked does not mail.
Result<models::NotificationSetting> settingOf(db::DB& db, const char* event) {
  return db.first<models::NotificationSetting>(db::where("event_key = $1", std::string(event)));
}

// One batch of a mailing check: a candidate with a customer and a login user that was not
// mailed `event` today (per customer, or per customer and domain with `perDomain`) is mailed
// once, to whom `to` names, with `values` and its customer's branding; a failed send is
// handed to `failed`.
template <class To, class Values, class Failed>
void mailCandidates(db::DB& db, Notifier& notifier, const char* event, bool perDomain, TimePoint now,
                    SentThisRun& sent, const std::vector<Candidate>& batch, To to, Values values, Failed failed) {
  // Read once per batch and then kept current by mailed.add below, so a second row of the same
  // customer is caught without another query.
  auto mailed = MailedToday::read(db, {event}, now, batch, sent);
  for (const auto& c : batch) {
    // With `perDomain`, a customer with two expiring certificates gets two mails. Without it, the
    // first row met uses up the customer's mail for the day, and that mail names its subscription.
    const std::string item = perDomain ? c.domain : std::string();
    if (!c.customerID || !c.hasUser || mailed.has(event, *c.customerID, item)) continue;
    std::vector<std::string> recipients = to(c);
    // Leaves before mailed.add, so a row with nobody to write to does not use up the customer's
    // mail.
    if (recipients.empty()) continue;
    NotifyValues v = values(c);
    addBranding(v, notifier.ResolveBranding(*c.customerID));
    // Recorded before the send and whatever its outcome, so a failing mail server is tried once
    // per customer and item in a run. Whether the next run tries again depends on the log: Send
    // writes a row for a failed delivery, but none when the template or the SMTP settings cannot
    // be loaded.
    mailed.add(event, *c.customerID, item);
    // Becomes the customer and item of the log row, which MailedToday::read looks up in later
    // runs. It must agree with `item` above, or the next run would not recognise the mail and
    // would send it again.
    const LogContext about{c.customerID, perDomain ? std::optional<std::string>(c.domain) : std::nullopt};
    if (auto st = notifier.Send(event, c.lang(), v, recipients, about); !st) failed(c, st.error());
  }
}

void checkSubscriptionExpiry(db::DB& db, Notifier& notifier, TimePoint now, NotificationRun& run) {
  constexpr const char* kEvent = "subscription_expiring";
  auto setting = settingOf(db, kEvent);
  if (!setting) {
    log::warn("notification worker: no setting for subscription_expiring", {{"error", setting.error()}});
    return;
  }
  if (!setting->NotifyCustomer && !setting->NotifyAdmin && !setting->NotifyReseller) return;
  std::string admin = loadPanelSetting(db, "admin_email", "");
  // Declared outside the callback so that it spans all batches of the walk.
  SentThisRun sent;
  // The end, 168 hours from now, is inclusive. A subscription whose expiry equals `now` does not
  // match here; it belongs to checkSubscriptionExpired, whose condition is <=.
  auto walk = eachSubscriptionBatch(
      db, "s.status = 'active' AND s.expires_at IS NOT NULL AND s.expires_at > $1 AND s.expires_at <= $2",
      {now, now + std::chrono::hours(168)}, [&](const std::vector<Candidate>& subs) {
        mailCandidates(
            db, notifier, kEvent, false, now, sent, subs,
            [&](const Candidate& s) {
              std::vector<std::string> to;
              if (setting->NotifyCustomer && !s.customerEmail.empty()) to.push_back(s.customerEmail);
              if (setting->NotifyAdmin && !admin.empty()) to.push_back(admin);
              if (setting->NotifyReseller && !s.resellerEmail.empty()) to.push_back(s.resellerEmail);
              return to;
            },
            [](const Candidate& s) {
              return NotifyValues{{"customer_name", s.customerName()}, {"subscription_name", s.domain},
                                  {"domain", s.domain}, {"package_name", s.packageName}, {"expires_at", s.expiresAt}};
            },
            [](const Candidate& s, const Error& e) {
              log::error("notification worker: failed to send subscription expiry notification",
                         {{"subscription_id", s.subscriptionID}, {"error", e}});
            });
      });
  if (!walk) {
    log::error("notification worker: failed to query expiring subscriptions", {{"error", walk.error()}});
    return;
  }
  tally(run, walk);
  if (walk->rows > 0)
    log::info("notification worker: subscription expiry check complete", {{"expiring", walk->rows}});
}

// Consults no setting row: the admin address and the customer are mailed again each day for as
// long as the subscription's status stays active. The callback for failures is empty;
// Notifier::Send itself logs a delivery that fails.
void checkSubscriptionExpired(db::DB& db, Notifier& notifier, TimePoint now, NotificationRun& run) {
  constexpr const char* kEvent = "subscription_expired";
  std::string admin = loadPanelSetting(db, "admin_email", "");
  SentThisRun sent;
  tally(run, eachSubscriptionBatch(
                 db, "s.status = 'active' AND s.expires_at IS NOT NULL AND s.expires_at <= $1", {now},
                 [&](const std::vector<Candidate>& subs) {
                   mailCandidates(
                       db, notifier, kEvent, false, now, sent, subs,
                       [&](const Candidate& s) {
                         std::vector<std::string> to;
                         if (!admin.empty()) to.push_back(admin);
                         if (!s.customerEmail.empty()) to.push_back(s.customerEmail);
                         return to;
                       },
                       [](const Candidate& s) {
                         return NotifyValues{
                             {"customer_name", s.customerName()}, {"subscription_name", s.domain}, {"domain", s.domain}};
                       },
                       [](const Candidate&, const Error&) {});
                 }));
}

void checkSSLExpiry(db::DB& db, Notifier& notifier, TimePoint now, NotificationRun& run) {
  constexpr const char* kEvent = "ssl_expiring";
  auto setting = settingOf(db, kEvent);
  if (!setting) {
    log::warn("notification worker: no setting for ssl_expiring", {{"error", setting.error()}});
    return;
  }
  // The reseller flag plays no part, since certificate candidates carry no reseller address.
  if (!setting->NotifyCustomer && !setting->NotifyAdmin) return;
  std::string admin = loadPanelSetting(db, "admin_email", "");
  SentThisRun sent;
  auto walk = eachExpiringCertificateBatch(db, now, [&](const std::vector<Candidate>& domains) {
    // Passes true for `perDomain`, so the domain is part of what counts as already mailed and is
    // stored as the log row's item.
    mailCandidates(
        db, notifier, kEvent, true, now, sent, domains,
        [&](const Candidate& d) {
          std::vector<std::string> to;
          if (setting->NotifyCustomer && !d.customerEmail.empty()) to.push_back(d.customerEmail);
          if (setting->NotifyAdmin && !admin.empty()) to.push_back(admin);
          return to;
        },
        [](const Candidate& d) {
          return NotifyValues{{"customer_name", d.customerName()}, {"domain", d.domain}, {"expires_at", d.expiresAt}};
        },
        [](const Candidate& d, const Error& e) {
          log::error("notification worker: failed to send SSL expiry notification",
                     {{"domain", d.domain}, {"error", e}});
        });
  });
  if (!walk) {
    log::error("notification worker: failed to query domains with expiring SSL", {{"error", walk.error()}});
    return;
  }
  tally(run, walk);
  if (walk->rows > 0) log::info("notification worker: SSL expiry check complete", {{"expiring", walk->rows}});
}

// Whole percent, rounded down; the product cannot overflow.
std::int64_t usagePercent(std::int64_t usedMB, std::int64_t quotaMB) {
  // The quota must not be 0, which checkDiskQuota ensures. The quotient can exceed 64 bits when
  // the usage is huge and the quota tiny, so it is capped. Example: 1899 of 2000 MB is 189900 /
  // 2000 = 94, still a warning, while 1900 MB gives 95 and is critical.
  auto p = static_cast<__int128>(usedMB) * 100 / quotaMB;
  return p > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                      : static_cast<std::int64_t>(p);
}

// Sends through an EventEmitter built on currentNotifier(), not through the run's own Notifier,
// and does nothing while there is none. The two events count apart: a customer warned at 82
// percent still gets the critical mail at 96 percent on the same day, but a second subscription in
// the same band raises no further mail that day.
void checkDiskQuota(db::DB& db, TimePoint now, NotificationRun& run) {
  auto n = currentNotifier();
  if (!n) return;
  EventEmitter emitter(db, nullptr, n);
  SentThisRun sent;
  // Only rows at 80 % or more are read: the rest can raise nothing.
  tally(run, eachSubscriptionBatch(
                 db,
                 "s.status = 'active' AND p.disk_quota_mb >= 1 AND s.disk_usage_mb >= 1 AND "
                 "s.disk_usage_mb::numeric * 100 >= p.disk_quota_mb::numeric * 80",
                 {}, [&](const std::vector<Candidate>& subs) {
                   auto mailed = MailedToday::read(db, {"disk_quota_warning", "disk_quota_critical"}, now, subs, sent);
                   for (const auto& s : subs) {
                     if (!s.customerID || !s.hasUser || !s.hasPackage) continue;
                     // Repeats the query's bounds in code, so usagePercent cannot meet a quota of
                     // 0.
                     if (s.diskQuotaMB < 1 || s.diskUsageMB < 1) continue;
                     // Rounding down agrees with the query: usage * 100 >= quota * 80 gives a
                     // whole percent of at least 80, so a selected row does not drop out here.
                     // Example: 799 of 1000 MB is not selected, 800 gives 80.
                     auto pct = usagePercent(s.diskUsageMB, s.diskQuotaMB);
                     const char* event =
                         pct >= 95 ? "disk_quota_critical" : pct >= 80 ? "disk_quota_warning" : nullptr;
                     if (!event || mailed.has(event, *s.customerID)) continue;
                     mailed.add(event, *s.customerID);
                     emitter.Notify(event, *s.customerID, s.lang(),
                                    {{"customer_name", s.customerName()}, {"subscription_name", s.domain},
                                     {"usage_percent", std::to_string(pct)}});
                   }
                 }));
}

// The leading whole number after blanks; 0 without one.
std::int64_t leadingNumber(std::string_view s) {
  // Examples: " 87%" gives 87, "85.9" gives 85, "-3" gives -3 and "n/a" gives 0.
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::int64_t v = 0;
  // The limit leaves room for any digit: (max - 9) / 10 times ten plus 9 still fits. Beyond it `v`
  // becomes the maximum, which is itself above the limit, so further digits change nothing, and
  // negating it cannot overflow.
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
    v = v > (std::numeric_limits<std::int64_t>::max() - 9) / 10 ? std::numeric_limits<std::int64_t>::max()
                                                                : v * 10 + (s[i] - '0');
  return neg ? -v : v;
}

// "admin_email" when the event's setting row has notify_admin on, else "".
std::string adminRecipient(db::DB& db, const char* event) {
  // Both server checks stop on an empty result before they read anything else.
  auto setting = settingOf(db, event);
  if (!setting || !setting->NotifyAdmin) return {};
  return loadPanelSetting(db, "admin_email", "");
}

void checkServerDiskUsage(db::DB& db, Notifier& notifier, TimePoint now) {
  constexpr const char* kEvent = "server_disk_warning";
  std::string admin = adminRecipient(db, kEvent);
  if (admin.empty()) return;
  Branding b = notifier.ResolveBranding(0);
  auto servers = db.list<models::Server>(db::where("active = $1", true).orderBy("id"));
  if (!servers) return;
  std::map<std::string, std::string> percent;
  // A bare underscore in LIKE matches any character; the backslashes make it literal. If the read
  // fails the map stays empty and no server reaches the threshold.
  if (auto rows = db.list<models::PanelSetting>(db::where("key LIKE 'server\\_disk\\_percent\\_%'")))
    for (auto& r : *rows) percent[r.Key] = std::move(r.Value);
  // One nanosecond before midnight, because adminMailedSince looks for rows strictly later than
  // its bound and a row of midnight itself belongs to today.
  TimePoint midnight = utcMidnight(now) - std::chrono::nanoseconds(1);
  bool mailed = adminMailedSince(db, kEvent, admin, midnight);
  for (const auto& s : *servers) {
    auto it = percent.find("server_disk_percent_" + std::to_string(s.ID));
    // A server without a stored value, or with text that does not begin with a number, counts as 0
    // and is passed over.
    std::int64_t pct = it == percent.end() ? 0 : leadingNumber(it->second);
    if (pct <= 84 || mailed) continue;
    NotifyValues v{{"usage_percent", std::to_string(pct)}, {"server_name", s.Name}};
    addBranding(v, b);
    if (auto st = notifier.Send(kEvent, "de", v, {admin}); !st)
      log::error("notification worker: failed to send disk warning", {{"server", s.Name}, {"error", st.error()}});
    // Asked again instead of set to true: Send writes no log row when the template or the SMTP
    // settings cannot be loaded, and then the next server is tried. Once a row exists the
    // remaining servers are skipped, so the day's mail names the first such server by id.
    mailed = adminMailedSince(db, kEvent, admin, midnight);
  }
}

void checkServiceHealth(db::DB& db, Notifier& notifier, TimePoint now) {
  constexpr const char* kEvent = "service_down";
  std::string admin = adminRecipient(db, kEvent);
  if (admin.empty()) return;
  Branding b = notifier.ResolveBranding(0);
  std::string down = loadPanelSetting(db, "services_down", "");
  if (down.empty()) return;
  // The hour counts per recipient and event, not per service: if the setting changes to name
  // another service within it, the mail waits for a later run.
  if (adminMailedSince(db, kEvent, admin, now - 60min)) return;
  NotifyValues v{{"service_name", down}};
  addBranding(v, b);
  if (auto st = notifier.Send(kEvent, "de", v, {admin}); !st)
    log::error("notification worker: failed to send service down notification", {{"error", st.error()}});
}

}  // namespace nwk
}  // namespace

NotificationRun runNotificationChecks(db::DB& db, Notifier& notifier) {
  NotificationRun run;
  // A missing or unreadable setting gives "", so the checks run unless they are switched off
  // explicitly.
  if (loadPanelSetting(db, "notifications_enabled", "") == "false") {
    log::debug("notification worker: notifications disabled, skipping");
    return run;
  }
  // Each check takes the time it starts at: a slow mail server must not shift the windows.
  nwk::checkSubscriptionExpiry(db, notifier, hd::now(), run);
  nwk::checkSubscriptionExpired(db, notifier, hd::now(), run);
  nwk::checkSSLExpiry(db, notifier, hd::now(), run);
  nwk::checkDiskQuota(db, hd::now(), run);
  nwk::checkServerDiskUsage(db, notifier, hd::now());
  nwk::checkServiceHealth(db, notifier, hd::now());
  return run;
}

void StartNotificationWorker(Scheduler& workers, db::DB db, std::shared_ptr<Notifier> notifier) {
  // Without a notifier no task is registered and the start is not logged.
  if (!notifier) return;
  log::info("notification worker started", {{"interval", "1h"}});
  // The task holds its own copies of `db` and of the shared pointer, so it does not depend on the
  // caller's. The lambda is mutable because runNotificationChecks takes `db` by non-const
  // reference.
  workers.add({"notification worker", std::chrono::nanoseconds::zero(), kNotificationPeriod,
               [db, notifier](const CancelToken&) mutable { runNotificationChecks(db, *notifier); }});
}

}  // namespace hd::services

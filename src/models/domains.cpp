/*
 * Ties the domain, DNS, certificate and mail records to their database tables. Each table() pairs
 * member pointers with column names and adds the constraints, indexes and defaults, so code that
 * works on a record generically gets its layout from here. A description is built on the first
 * call and the same object is returned from then on. withDefault() takes its value from the
 * member's initialiser in the struct, so changing an initialiser also changes the column default
 * declared here. The certificate record also converts its comma-joined name list to and from a
 * vector.
 */
#include "models/domains.hpp"

#include "core/text.hpp"
#include "models/record_columns.hpp"

namespace hd::models {

using db::field;
using db::hidden;

// Reads back what SetSANList wrote, splitting the one stored string anew on each call; the result
// is a copy, so changing it leaves the record as it was.
std::vector<std::string> CertRegistry::SANList() const { return splitCommaList(SANNames); }

// Replaces the whole list. Names are joined without escaping, so none may contain a comma:
// "a.de,b.de" passed as one name is stored just like two names. An empty vector leaves an empty
// string.
void CertRegistry::SetSANList(const std::vector<std::string>& names) {
  SANNames.clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before every name but the first, so {"a.de", "b.de"} becomes "a.de,b.de"
    // with no comma at either end.
    if (i) SANNames += ',';
    SANNames += names[i];
  }
}

// The usage triggers in customer_usage.cpp count this table by the names "domains" and
// "customer_id", so renaming either means changing them too. customer_id must not be null for the
// same reason: the trigger inserts it as the primary key of customer_usage, and a null there would
// fail the write.
const db::Table<Domain>& Domain::table() {
  using D = Domain;
  // A function-local static is initialised once even when several threads make the first call
  // together, and it lives until the program ends, so callers may keep the reference.
  static const db::Table<D> t("Domain", "domains", stampedColumns<D>({
      field(&D::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&D::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&D::SiteID, "site_id", "site_id").index().omitNull(),
      field(&D::Name, "name", "name").notNull().unique(),
      field(&D::Status, "status", "status").notNull().withDefault(),
      field(&D::SSLEnabled, "ssl_enabled", "ssl_enabled").notNull().withDefault(),
      field(&D::SSLWildcard, "ssl_wildcard", "ssl_wildcard").notNull().withDefault(),
      field(&D::SSLExpiry, "ssl_expiry", "ssl_expiry").omitNull(),
      field(&D::RedirectURL, "redirect_url", "redirect_url").notNull().withDefault(),
      field(&D::RedirectType, "redirect_type", "redirect_type").notNull().withDefault(),
      field(&D::MailServerID, "mail_server_id", "mail_server_id").index().omitNull(),
      field(&D::CatchAllEmail, "catch_all_email", "catch_all_email").notNull().withDefault(),
  }));
  return t;
}

// The alias carries its domain's subscription and customer itself, so it can be filtered by either
// without a join; moving a domain to another customer has to update these rows as well. The unique
// name holds within domain_aliases only.
const db::Table<DomainAlias>& DomainAlias::table() {
  using A = DomainAlias;
  static const db::Table<A> t("DomainAlias", "domain_aliases", stampedColumns<A>({
      field(&A::DomainID, "domain_id", "domain_id").notNull().index(),
      field(&A::SubscriptionID, "subscription_id", "subscription_id").notNull().index(),
      field(&A::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&A::Name, "name", "name").notNull().unique(),
  }));
  return t;
}

// Only full_name is unique: the name "shop" may occur under many domains, while "shop.a.de" exists
// once.
const db::Table<Subdomain>& Subdomain::table() {
  using S = Subdomain;
  static const db::Table<S> t("Subdomain", "subdomains", stampedColumns<S>({
      field(&S::DomainID, "domain_id", "domain_id").notNull().index(),
      field(&S::SiteID, "site_id", "site_id").notNull().index(),
      field(&S::SubscriptionID, "subscription_id", "subscription_id").notNull().index(),
      field(&S::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&S::Name, "name", "name").notNull(),
      field(&S::FullName, "full_name", "full_name").notNull().unique(),
      field(&S::DocumentRoot, "document_root", "document_root").notNull(),
      field(&S::PHPVersion, "php_version", "php_version").notNull().withDefault(),
      field(&S::Active, "active", "active").notNull().withDefault(),
  }));
  return t;
}

// zone_name is unique across all customers, so a zone belongs to one customer at a time.
const db::Table<DNSZone>& DNSZone::table() {
  using Z = DNSZone;
  static const db::Table<Z> t("DNSZone", "dns_zones", stampedColumns<Z>({
      field(&Z::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&Z::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&Z::ServerID, "server_id", "server_id").index().omitNull(),
      field(&Z::ZoneName, "zone_name", "zone_name").notNull().unique(),
      field(&Z::Kind, "kind", "kind").notNull().withDefault(),
  }));
  return t;
}

// Lists its own id and no creation or update stamps, unlike the tables built with stampedColumns.
// template_id names the owning template and is indexed for reading one template's records.
const db::Table<DNSTemplateRecord>& DNSTemplateRecord::table() {
  using R = DNSTemplateRecord;
  static const db::Table<R> t("DNSTemplateRecord", "dns_template_records", {
      field(&R::ID, "id", "id").primaryKey(),
      field(&R::TemplateID, "template_id", "template_id").notNull().index(),
      field(&R::Name, "name", "name").notNull(),
      field(&R::Type, "type", "type").notNull(),
      field(&R::TTL, "ttl", "ttl").notNull().withDefault(),
      field(&R::Priority, "priority", "priority").withDefault(),
      field(&R::Content, "content", "content").notNull(),
  });
  return t;
}

const db::Table<DNSTemplate>& DNSTemplate::table() {
  using T = DNSTemplate;
  // Records is declared as a relation, not a field: its rows live in dns_template_records.
  static const db::Table<T> t("DNSTemplate", "dns_templates", stampedColumns<T>({
      field(&T::Name, "name", "name").notNull().unique(),
      field(&T::Description, "description", "description"),
      field(&T::IsDefault, "is_default", "is_default").notNull().withDefault(),
      db::relation(&T::Records, "records"),
  }));
  return t;
}

// One row per domain, so a renewed certificate has to update the existing row. The table name
// comes from TableName(), which keeps it the same for other users of that function.
const db::Table<CertRegistry>& CertRegistry::table() {
  using C = CertRegistry;
  static const db::Table<C> t("CertRegistry", std::string(TableName()), stampedColumns<C>({
      field(&C::Domain, "domain", "domain").notNull().unique(),
      field(&C::CertType, "cert_type", "cert_type").notNull().withDefault(),
      field(&C::CertPath, "cert_path", "cert_path").notNull(),
      field(&C::KeyPath, "key_path", "key_path").notNull(),
      field(&C::SANNames, "san_names", hidden),
      field(&C::ServerID, "server_id", "server_id").index().omitNull(),
      field(&C::ObtainedAt, "obtained_at", "obtained_at"),
      field(&C::ExpiresAt, "expires_at", "expires_at").index().omitNull(),
      field(&C::LastVerifiedAt, "last_verified_at", "last_verified_at").omitNull(),
      field(&C::LastError, "last_error", "last_error").omitEmpty(),
  }));
  return t;
}

// Counted by the usage triggers under the names "mailboxes" and "customer_id", as domains are. The
// columns are spelled out instead of using stampedColumns, which places the two stamps between
// password_enc and the autoresponder columns.
const db::Table<Mailbox>& Mailbox::table() {
  using M = Mailbox;
  static const db::Table<M> t("Mailbox", "mailboxes", {
      idColumn<M>(),
      field(&M::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&M::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&M::Email, "email", "email").notNull().unique(),
      field(&M::Domain, "domain", "domain").notNull().index(),
      field(&M::QuotaMB, "quota_mb", "quota_mb").notNull().withDefault(),
      field(&M::UsedMB, "used_mb", "used_mb").notNull().withDefault(),
      field(&M::Active, "active", "active").notNull().withDefault(),
      field(&M::PasswordEnc, "password_enc", hidden),
      createdAtColumn<M>(),
      updatedAtColumn<M>(),
      field(&M::AutoresponderEnabled, "autoresponder_enabled", "autoresponder_enabled").notNull().withDefault(),
      field(&M::AutoresponderSubject, "autoresponder_subject", "autoresponder_subject"),
      field(&M::AutoresponderBody, "autoresponder_body", "autoresponder_body"),
      field(&M::AutoresponderStartAt, "autoresponder_start_at", "autoresponder_start_at"),
      field(&M::AutoresponderEndAt, "autoresponder_end_at", "autoresponder_end_at"),
  });
  return t;
}

// A source address has at most one row, so several targets for it would have to share the one
// destination value; different sources may name the same destination.
const db::Table<Forwarder>& Forwarder::table() {
  using F = Forwarder;
  static const db::Table<F> t("Forwarder", "forwarders", stampedColumns<F>({
      field(&F::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&F::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&F::Source, "source", "source").notNull().unique(),
      field(&F::Destination, "destination", "destination").notNull(),
  }));
  return t;
}

// The unique domain allows one catch-all destination row per domain.
const db::Table<CatchAll>& CatchAll::table() {
  using C = CatchAll;
  static const db::Table<C> t("CatchAll", "catch_alls", stampedColumns<C>({
      field(&C::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&C::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&C::Domain, "domain", "domain").notNull().unique(),
      field(&C::Destination, "destination", "destination").notNull(),
  }));
  return t;
}

// At most one settings row per domain. The unique constraint on domain_id already brings an index
// in PostgreSQL, so no separate index() is asked for.
const db::Table<DomainSpamSettings>& DomainSpamSettings::table() {
  using S = DomainSpamSettings;
  static const db::Table<S> t("DomainSpamSettings", "domain_spam_settings", stampedColumns<S>({
      field(&S::DomainID, "domain_id", "domain_id").notNull().unique(),
      db::jsonField(&S::DomainName, "domain_name"),
      field(&S::RejectThreshold, "reject_threshold", "reject_threshold").notNull().withDefault(),
      field(&S::GreylistThreshold, "greylist_threshold", "greylist_threshold").notNull().withDefault(),
      field(&S::AddHeaderThreshold, "add_header_threshold", "add_header_threshold").notNull().withDefault(),
      field(&S::WhitelistSenders, "whitelist_senders", "whitelist_senders"),
      field(&S::BlacklistSenders, "blacklist_senders", "blacklist_senders"),
      field(&S::GreylistEnabled, "greylist_enabled", "greylist_enabled").notNull().withDefault(),
      field(&S::UpstreamAntispam, "upstream_antispam", "upstream_antispam").notNull().withDefault(),
  }));
  return t;
}

}  // namespace hd::models

/*
 * Turns each mail operation into a single call to the agent. A method fills in a path template,
 * puts its remaining arguments into a request struct or a one-member object where the call has a
 * body, and hands both to ops::exec when a Status is enough, or to ops::fetch or ops::member when
 * a reply has to be decoded. Lists go through listBody first, and an error there ends the method
 * before the agent is called. The class keeps no state of its own: the connection is the Client
 * that self() finds around it, and the caller's CancelToken goes along with each call.
 */
#include "agent/ops_mail.hpp"

#include "agent/ops_call.hpp"

namespace hd::agent {

using ops::Object;
using ops::path;

// MailOperations is a base of Client, and this downcast leads from the base back to the whole
// object. It has no runtime check, so it holds just for a MailOperations that is part of a Client;
// a method called on a free-standing one would be undefined behavior.
const Client& MailOperations::self() const { return static_cast<const Client&>(*this); }

namespace {

// Wraps a list of structs in an object with one member, {key: [...]}, instead of sending a bare
// array. An error from encodeChecked goes back to the caller unchanged.
template <class T>
Result<Object> listBody(std::string_view key, const std::vector<T>& list) {
  auto v = ops::encodeChecked(list);
  if (!v) return std::unexpected(v.error());
  return Object{{key, std::move(*v)}};
}

// A list of strings, each of kind `k`; a refusal names "<key>[i]".
Result<Object> listBody(std::string_view key, const std::vector<std::string>& list, Kind k) {
  // Plain strings have no wireFields table to carry a kind, so the kind arrives as an argument and
  // the values are checked here, before they are encoded.
  if (auto refused = wire::refuseRequestValues(list, k, std::string(key)))
    return std::unexpected(valueRefusal(refused->field, refused->why));
  auto v = wire::encode(list);
  // The values have passed their check by now, so an error here comes from the encoding itself and
  // is wrapped with that context instead of being tied to a field.
  if (!v) return failWrap("agent: marshal request body", v.error());
  return Object{{key, std::move(*v)}};
}

}  // namespace

// The body is the caller's struct, laid out by its wireFields. StorageCreateMailbox sends the same
// struct to another path, so a change to its fields reaches both calls.
Status MailOperations::CreateMailbox(const CancelToken& c, const CreateMailboxRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/email/mailboxes"), req);
}

// The braces hold the values for the placeholders in the template, here one for {address}. There
// is no body: the path alone names the mailbox.
Status MailOperations::DeleteMailbox(const CancelToken& c, std::string_view address) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/email/mailboxes/{address}", {address}));
}

// The address goes into the path and the password into the body, which keeps the password out of
// the URL.
Status MailOperations::ChangeMailboxPassword(const CancelToken& c, std::string_view address,
                                             std::string_view password) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/email/mailboxes/{address}/password", {address}),
                   ChangeMailboxPasswordRequest{std::string(password)});
}

// The quota has a sub-path of its own, so it can change without resending the password that
// CreateMailboxRequest carries.
Status MailOperations::UpdateMailboxQuota(const CancelToken& c, std::string_view address, std::int64_t quotaMB) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/email/mailboxes/{address}/quota", {address}),
                   UpdateMailboxQuotaRequest{quotaMB});
}

Result<std::vector<MailboxUsageResult>> MailOperations::GetMailboxUsage(const CancelToken& c,
                                                                        const std::vector<std::string>& addresses) const {
  // The addresses travel in a body, so this read is a POST. Each one must pass as a mail address,
  // and one bad entry stops the whole query.
  auto body = listBody("emails", addresses, kind::mailAddress);
  if (!body) return std::unexpected(body.error());
  return ops::fetch<std::vector<MailboxUsageResult>>(self(), c, "POST", path("/api/v1/email/mailboxes/usage"), *body);
}

// Returns once the agent has answered with a job ID, not when the mail is copied. Pass that ID to
// MigrateMailboxStatus to follow the job.
Result<MigrateMailboxResponse> MailOperations::MigrateMailbox(const CancelToken& c, std::string_view address,
                                                              std::string_view sourceHost, int sourcePort,
                                                              std::string_view sourceUser,
                                                              std::string_view sourcePassword, bool sourceSSL) const {
  // The braces fill the struct by position, so this order must follow its declaration. Host, user
  // and password are all strings, and swapping two of them would still compile.
  MigrateMailboxRequest req{std::string(sourceHost), sourcePort, std::string(sourceUser), std::string(sourcePassword),
                            sourceSSL};
  return ops::fetch<MigrateMailboxResponse>(self(), c, "POST",
                                            path("/api/v1/email/mailboxes/{address}/migrate", {address}), req);
}

// jobID is the JobID from a MigrateMailboxResponse. The call can succeed while the job has failed,
// so look at the reply's Error as well as at the Result.
Result<MigrateStatusResponse> MailOperations::MigrateMailboxStatus(const CancelToken& c, std::string_view jobID) const {
  return ops::fetch<MigrateStatusResponse>(self(), c, "GET", path("/api/v1/email/migrate-status/{job}", {jobID}));
}

// Both ends go into the body here, while DeleteForwarder names a forwarder by its source alone.
Status MailOperations::CreateForwarder(const CancelToken& c, std::string_view source,
                                       std::string_view destination) const {
  return ops::exec(self(), c, "POST", path("/api/v1/email/forwarders"),
                   CreateForwarderRequest{std::string(source), std::string(destination)});
}

Status MailOperations::DeleteForwarder(const CancelToken& c, std::string_view source) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/email/forwarders/{source}", {source}));
}

// The domain is what DeleteCatchAll later uses to name the entry; the destination is not needed
// for that.
Status MailOperations::CreateCatchAll(const CancelToken& c, std::string_view domain,
                                      std::string_view destination) const {
  return ops::exec(self(), c, "POST", path("/api/v1/email/catchalls"),
                   CreateCatchAllRequest{std::string(domain), std::string(destination)});
}

Status MailOperations::DeleteCatchAll(const CancelToken& c, std::string_view domain) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/email/catchalls/{domain}", {domain}));
}

// Unlike the password and quota calls, the address is part of the body here and not of the path.
Status MailOperations::WriteSieveScript(const CancelToken& c, std::string_view address, std::string_view script) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/email/sieve"),
                   WriteSieveScriptRequest{std::string(address), std::string(script)});
}

Status MailOperations::ImportRoundcubeData(const CancelToken& c, std::string_view sqlDump) const {
  // Copies the dump by its length into a byte buffer, so zero bytes inside it are kept. The copy
  // exists beside the caller's data until the call returns, which counts for large dumps.
  ImportRoundcubeDataRequest req{wire::Bytes(sqlDump.begin(), sqlDump.end())};
  return ops::exec(self(), c, "POST", path("/api/v1/email/roundcube-import"), req);
}

// Domain and selector are sent as a body here and as a query in GetDKIMKey; both calls decode the
// same result type.
Result<DKIMKeyResult> MailOperations::GenerateDKIMKey(const CancelToken& c, std::string_view domain,
                                                      std::string_view selector) const {
  return ops::fetch<DKIMKeyResult>(self(), c, "POST", path("/api/v1/dkim/generate"),
                                   DKIMKeyRequest{std::string(domain), std::string(selector)});
}

Result<DKIMKeyResult> MailOperations::GetDKIMKey(const CancelToken& c, std::string_view domain,
                                                 std::string_view selector) const {
  // A GET without a body, so both values go into the query string. The empty braces in the path
  // call stand for the placeholder values, of which this template has none.
  auto q = Query().add("domain", domain).add("selector", selector).form();
  return ops::fetch<DKIMKeyResult>(self(), c, "GET", path("/api/v1/dkim/key", {}, q));
}

// The configuration stays an untyped JSON object, so keys this code does not know survive being
// read, edited and handed to UpdateMailConfigPut.
Result<boost::json::object> MailOperations::GetMailConfig(const CancelToken& c) const {
  return ops::fetch<boost::json::object>(self(), c, "GET", path("/api/v1/mail/config"));
}

// The object goes out as given: no struct describes it, so none of the header's field kinds apply
// to it.
Status MailOperations::UpdateMailConfigPut(const CancelToken& c, const boost::json::object& config) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/mail/config"), config);
}

// Entries stay raw JSON, and callers must check an entry's shape themselves before reading from
// it.
Result<boost::json::array> MailOperations::GetMailQueue(const CancelToken& c) const {
  return ops::fetch<boost::json::array>(self(), c, "GET", path("/api/v1/mail/queue"));
}

Status MailOperations::DeleteMailQueueEntry(const CancelToken& c, std::string_view queueID) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/mail/queue/{id}", {queueID}));
}

// Shares its path with GetMailQueue, so the verb alone separates reading the queue from deleting
// it. DeleteMailQueueEntry differs by the ID at the end of the path.
Status MailOperations::DeleteAllMailQueue(const CancelToken& c) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/mail/queue"));
}

Status MailOperations::FlushMailQueue(const CancelToken& c) const {
  return ops::exec(self(), c, "POST", path("/api/v1/mail/queue/flush"));
}

// The domain is a field of req here, while DeleteDomainSpamSettings puts it into the path.
Status MailOperations::SetDomainSpamSettings(const CancelToken& c, const DomainSpamSettingsRequest& req) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/mail/spam-settings"), req);
}

Status MailOperations::DeleteDomainSpamSettings(const CancelToken& c, std::string_view domain) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/mail/spam-settings/{domain}", {domain}));
}

// The reply is an object with the list under "rbls", and ops::member takes out that member. The
// name must stay the same as the key UpdateRBLConfig sends.
Result<std::vector<RBLEntry>> MailOperations::GetRBLConfig(const CancelToken& c) const {
  return ops::member<"rbls", std::vector<RBLEntry>>(self(), c, "GET", path("/api/v1/mail/rbl"));
}

// Takes the entry type GetRBLConfig returns, so a list can be fetched, edited and sent back. All
// entries given go out in one body.
Status MailOperations::UpdateRBLConfig(const CancelToken& c, const std::vector<RBLEntry>& rbls) const {
  auto body = listBody("rbls", rbls);
  if (!body) return std::unexpected(body.error());
  return ops::exec(self(), c, "PUT", path("/api/v1/mail/rbl"), *body);
}

// Three strings fill the struct by position: domain, certificate, key. Exchanging the two PEM
// texts would compile and pass the same field kinds.
Status MailOperations::SetMailSNI(const CancelToken& c, std::string_view domain, std::string_view certPEM,
                                  std::string_view keyPEM) const {
  return ops::exec(self(), c, "POST", path("/api/v1/mail/sni"),
                   MailSNIRequest{std::string(domain), std::string(certPEM), std::string(keyPEM)});
}

Status MailOperations::DeleteMailSNI(const CancelToken& c, std::string_view domain) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/mail/sni/{domain}", {domain}));
}

// One invalid domain refuses the whole list, so the agent never sees part of it. An empty vector
// gets no shortcut here and takes the same route.
Status MailOperations::ReconcileMailSNI(const CancelToken& c, const std::vector<std::string>& domains) const {
  auto body = listBody("domains", domains, kind::dnsName);
  if (!body) return std::unexpected(body.error());
  return ops::exec(self(), c, "POST", path("/api/v1/mail/sni/reconcile"), *body);
}

// The address is sent in the body to add a user, and in the path to remove one.
Status MailOperations::GatewayAddVirtualUser(const CancelToken& c, std::string_view address) const {
  return ops::exec(self(), c, "POST", path("/api/v1/mail-gateway/virtual-users"), GatewayUserRequest{std::string(address)});
}

Status MailOperations::GatewayRemoveVirtualUser(const CancelToken& c, std::string_view address) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/mail-gateway/virtual-users/{address}", {address}));
}

// Routes by whole domain, where GatewayAddProxyMap takes a single address; host and port have the
// same meaning of a backend in both.
Status MailOperations::GatewayAddTransport(const CancelToken& c, std::string_view domain, std::string_view backendHost,
                                           int backendPort) const {
  return ops::exec(self(), c, "POST", path("/api/v1/mail-gateway/transport-map"),
                   GatewayTransportRequest{std::string(domain), std::string(backendHost), backendPort});
}

Status MailOperations::GatewayAddProxyMap(const CancelToken& c, std::string_view address, std::string_view backendHost,
                                          int backendPort) const {
  return ops::exec(self(), c, "POST", path("/api/v1/mail-gateway/dovecot-proxy-map"),
                   GatewayProxyMapRequest{std::string(address), std::string(backendHost), backendPort});
}

Status MailOperations::GatewayRemoveProxyMap(const CancelToken& c, std::string_view address) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/mail-gateway/dovecot-proxy-map/{address}", {address}));
}

// The gateway's add and remove methods do not call this, so a caller who wants a reload after a
// batch of changes has to ask for it.
Status MailOperations::GatewayReload(const CancelToken& c) const {
  return ops::exec(self(), c, "POST", path("/api/v1/mail-gateway/reload"));
}

// Same body as CreateMailbox under the storage prefix. The two are separate calls, and neither
// triggers the other.
Status MailOperations::StorageCreateMailbox(const CancelToken& c, const CreateMailboxRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/mail-storage/mailbox"), req);
}

Status MailOperations::StorageDeleteMailbox(const CancelToken& c, std::string_view address) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/mail-storage/mailbox/{address}", {address}));
}

Status MailOperations::SetAutoresponder(const CancelToken& c, const SetAutoresponderRequest& req) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/mail-storage/autoresponder"), req);
}

// The limit belongs to a username and not to a mail address, and its path lies outside the mail
// prefixes used above.
Status MailOperations::SetMailRateLimit(const CancelToken& c, std::string_view username, int maxPerHour) const {
  return ops::exec(self(), c, "POST", path("/api/v1/ratelimit"), SetMailRateLimitRequest{std::string(username), maxPerHour});
}

}  // namespace hd::agent

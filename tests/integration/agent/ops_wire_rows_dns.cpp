// Wire rows: DNS and WordPress.
#include "integration/agent/ops_wire_rows.hpp"

namespace hd::agent::wirecase {

const std::string kZone =
    R"({"id":"example.com.","name":"example.com.","kind":"Native","serial":2024050101,"rrsets":[{"name":"example.com.","type":"NS","ttl":3600,"records":[{"content":"ns1.example.com.","disabled":false}]}]})";

// Appends to rows and leaves what is already there. Each W(...) pairs a label, an HTTP method, a
// path and an expected body with a lambda that makes the matching client call; data(...) adds the
// canned answer payload, and want(...) is given where the expected result is not simply that
// payload. The lambdas capture nothing and run only when a row is executed, so they must rely on
// namespace-scope values such as bg. Besides DNS, the list goes on to certificates and backups.
void dnsRows(std::vector<Row>& rows) {
  rows.push_back(W("DNSCreateZone", "POST", "/api/v1/dns/zones", R"({"name":"example.com","kind":"Native"})",
                   [](const Client& c) { return c.DNSCreateZone(bg, "example.com", "Native"); })
                     .data(kZone));
  // The serial 4294967295 is 2^32 - 1, the largest unsigned 32-bit value. A signed 32-bit field
  // could not hold it, so this row guards the width and signedness of the serial on its way
  // through the client.
  rows.push_back(W("DNSListZones", "GET", "/api/v1/dns/zones", none, [](const Client& c) { return c.DNSListZones(bg); })
                     .data(R"([{"id":"example.com.","name":"example.com.","kind":"Native","serial":4294967295}])"));
  rows.push_back(W("DNSGetZone", "GET", "/api/v1/dns/zones/example.com", none,
                   [](const Client& c) { return c.DNSGetZone(bg, "example.com"); })
                     .data(kZone));
  // Three record sets cover three encodings. The www set carries its changetype as given, the mail
  // set has a blank one and so the key is missing from the body, and the old set has no records,
  // which must be written as an empty array and not as null or a missing key.
  rows.push_back(W("DNSPatchRecords", "PATCH", "/api/v1/dns/zones/example.com/records",
                   R"({"rrsets":[{"name":"www.example.com.","type":"A","ttl":3600,"changetype":"REPLACE","records":[{"content":"203.0.113.10","disabled":false}]},{"name":"mail.example.com.","type":"A","ttl":300,"records":[{"content":"203.0.113.11","disabled":true}]},{"name":"old.example.com.","type":"CNAME","ttl":3600,"changetype":"DELETE","records":[]}]})",
                   [](const Client& c) {
                     return c.DNSPatchRecords(bg, "example.com",
                                              {{"www.example.com.", "A", 3600, "REPLACE", {{"203.0.113.10", false}}},
                                               {"mail.example.com.", "A", 300, "", {{"203.0.113.11", true}}},
                                               {"old.example.com.", "CNAME", 3600, "DELETE", {}}});
                   }));
  // The flag travels as a JSON boolean in a PUT to the same path the GET row below reads.
  rows.push_back(W("DNSSetDNSSEC on", "PUT", "/api/v1/dns/zones/example.com/dnssec", R"({"enabled":true})",
                   [](const Client& c) { return c.DNSSetDNSSEC(bg, "example.com", true); }));
  rows.push_back(W("DNSGetDNSSEC", "GET", "/api/v1/dns/zones/example.com/dnssec", none,
                   [](const Client& c) { return c.DNSGetDNSSEC(bg, "example.com"); })
                     .data(R"({"enabled":true,"ds_records":["example.com. IN DS 1 13 2 AB"]})"));
  // The off case is a row of its own because false has to be written out: a client that dropped
  // false values would send an empty object here and still pass the row that switches DNSSEC on.
  rows.push_back(W("DNSSetDNSSEC off", "PUT", "/api/v1/dns/zones/example.com/dnssec", R"({"enabled":false})",
                   [](const Client& c) { return c.DNSSetDNSSEC(bg, "example.com", false); }));
  rows.push_back(W("GetDNSSettings", "GET", "/api/v1/dns/settings", none, [](const Client& c) { return c.GetDNSSettings(bg); })
                     .data(R"({"pdns_version":"4.7"})"));
  rows.push_back(W("GetPDNSConfig", "GET", "/api/v1/dns/pdns-config", none,
                   [](const Client& c) { return c.GetPDNSConfig(bg); })
                     .data(R"({"pdns_api_url":"http://127.0.0.1:8081/api/v1","pdns_api_key":"k"})"));
  rows.push_back(W("DNSDeleteZone", "DELETE", "/api/v1/dns/zones/example.com", none,
                   [](const Client& c) { return c.DNSDeleteZone(bg, "example.com"); }));
  // With an empty alias list the aliases key is left out altogether. That differs from the backup
  // rows further down, where an empty list is sent as null, so the two encodings cannot share one
  // rule.
  rows.push_back(W("ObtainSSL without aliases", "POST", "/api/v1/ssl/obtain",
                   R"({"domain":"example.com","email":"admin@example.com"})",
                   [](const Client& c) { return c.ObtainSSL(bg, {"example.com", "admin@example.com", {}}); }));
  // The counterpart with a filled list: the key appears and the aliases keep the order in which
  // they were passed.
  rows.push_back(W("ObtainSSL with two aliases", "POST", "/api/v1/ssl/obtain",
                   R"({"domain":"example.com","email":"admin@example.com","aliases":["www.example.com","shop.example.com"]})",
                   [](const Client& c) {
                     return c.ObtainSSL(bg, {"example.com", "admin@example.com", {"www.example.com", "shop.example.com"}});
                   }));
  // The arguments after bg are all strings, so swapping two of them would still compile; the
  // distinct values in the expected body are what expose a mix-up. The zone name keeps its
  // trailing dot on the wire while the domain has none, so the client must not normalise either
  // one.
  rows.push_back(W("ObtainWildcardSSL", "POST", "/api/v1/ssl/obtain-wildcard",
                   R"({"domain":"example.org","email":"admin@example.org","pdns_api_url":"http://127.0.0.1:8081/api/v1","pdns_api_key":"k","zone_name":"example.org."})",
                   [](const Client& c) {
                     return c.ObtainWildcardSSL(bg, "example.org", "admin@example.org", "http://127.0.0.1:8081/api/v1", "k",
                                                "example.org.");
                   })
                     .data(R"({"domain":"example.org","wildcard":"*.example.org","cert_path":"/c","key_path":"/k","expiry":"2024-08-01"})"));
  // A blank chain removes chain_pem from the body here. The custom server request below does the
  // opposite and sends the key with an empty value.
  rows.push_back(W("InstallCustomSSL without a chain", "POST", "/api/v1/ssl/install-custom",
                   R"({"domain":"custom.example.com","cert_pem":"CERT","key_pem":"KEY"})",
                   [](const Client& c) { return c.InstallCustomSSL(bg, {"custom.example.com", "CERT", "KEY", ""}); }));
  rows.push_back(W("InstallCustomSSL with a chain", "POST", "/api/v1/ssl/install-custom",
                   R"({"domain":"custom.example.com","cert_pem":"CERT","key_pem":"KEY","chain_pem":"CHAIN"})",
                   [](const Client& c) { return c.InstallCustomSSL(bg, {"custom.example.com", "CERT", "KEY", "CHAIN"}); }));
  // The request type is spelled out because InstallServerSSL is also called with
  // InstallServerSSLCustomRequest. With this type the body ends at email and has no certificate
  // keys, not even empty ones.
  rows.push_back(W("InstallServerSSL, Let's Encrypt", "POST", "/api/v1/ssl/install-server",
                   R"({"service":"panel","hostname":"panel.example.com","mode":"letsencrypt","email":"admin@example.com"})",
                   [](const Client& c) {
                     return c.InstallServerSSL(bg, InstallServerSSLRequest{"panel", "panel.example.com", "letsencrypt", "admin@example.com"});
                   }));
  // Passing the custom type adds the three PEM keys. ChainPEM is left at its default and must
  // still appear as an empty string, and so must the blank email.
  rows.push_back(W("InstallServerSSL, custom with an empty chain", "POST", "/api/v1/ssl/install-server",
                   R"({"service":"mail","hostname":"mail.example.com","mode":"custom","email":"","cert_pem":"CERT","key_pem":"KEY","chain_pem":""})",
                   [](const Client& c) {
                     InstallServerSSLCustomRequest req;
                     // The cast makes the assignment fill just the base part of the object, so the
                     // four shared fields can be set with one brace list. The PEM fields belong to
                     // the derived type, are untouched by this step and are set one by one after
                     // it.
                     static_cast<InstallServerSSLRequest&>(req) = {"mail", "mail.example.com", "custom", ""};
                     req.CertPEM = "CERT";
                     req.KeyPEM = "KEY";
                     return c.InstallServerSSL(bg, req);
                   }));
  // The two timestamps differ on purpose: obtained_at has whole seconds and expires_at ends in
  // .5Z. Time handling therefore has to cope with both forms within one answer.
  rows.push_back(W("GetCertInfo", "GET", "/api/v1/ssl/example.com/info", none,
                   [](const Client& c) { return c.GetCertInfo(bg, "example.com"); })
                     .data(R"({"domain":"example.com","cert_type":"letsencrypt","cert_path":"/c","key_path":"/k","san_names":["example.com","www.example.com"],"obtained_at":"2024-05-01T10:00:00Z","expires_at":"2024-07-30T10:00:00.5Z"})"));
  // A certificate without an expiry arrives as the year 1 timestamp 0001-01-01T00:00:00Z, not as
  // null or a missing key. Time code must accept a date this far before 1970; the row also covers
  // an empty san_names list.
  rows.push_back(W("GetCertInfo without an expiry", "GET", "/api/v1/ssl/example.com/info", none,
                   [](const Client& c) { return c.GetCertInfo(bg, "example.com"); })
                     .data(R"({"domain":"example.com","cert_type":"custom","cert_path":"","key_path":"","san_names":[],"obtained_at":"2024-05-01T10:00:00Z","expires_at":"0001-01-01T00:00:00Z"})"));
  // The answer is a bare array of the same certificate objects that GetCertInfo returns singly, so
  // a change to how a certificate is decoded touches both calls.
  rows.push_back(W("ListCerts", "GET", "/api/v1/ssl/list", none, [](const Client& c) { return c.ListCerts(bg); })
                     .data(R"([{"domain":"a.example","cert_type":"custom","cert_path":"/c","key_path":"/k","san_names":["a.example"],"obtained_at":"2024-05-01T10:00:00Z","expires_at":"2025-05-01T10:00:00Z"}])"));
  rows.push_back(W("GetSSLCert", "GET", "/api/v1/ssl/example.com/cert", none,
                   [](const Client& c) { return c.GetSSLCert(bg, "example.com"); })
                     .data(R"({"cert_pem":"CERT","key_pem":"KEY"})"));
  rows.push_back(W("RevokeSSL", "POST", "/api/v1/ssl/revoke", R"({"domain":"custom.example.com"})",
                   [](const Client& c) { return c.RevokeSSL(bg, {"custom.example.com"}); }));
  // Only Usernames is filled, so it is sent as an array while the other three lists become null.
  // The rest of the request is written in full: zero numbers, false flags and blank FTP strings
  // all stay in the body, unlike the browse and connection test requests below, which leave unused
  // keys out. The answer carries a snapshot_id together with a prune_error, so the error text must
  // not cause the snapshot details to be dropped.
  rows.push_back(W("RunBackup with empty lists", "POST", "/api/v1/backup/run",
                   R"({"scope":"customer","usernames":["web1"],"databases":null,"mail_domains":null,"ssl_domains":null,"linux_username":"web1","customer_id":3,"retention":7,"target":"s3","s3_bucket":"bkp","s3_path":"c3","s3_endpoint":"s3.example.com","s3_access_key":"ak","s3_secret_key":"sk","ftp_host":"","ftp_user":"","ftp_password":"","ftp_path":"","ftp_port":0,"restic_password":"rp","include_panel_state":false,"include_node_state":false,"node_server_id":0})",
                   [](const Client& c) {
                     RunBackupRequest r;
                     r.Scope = "customer";
                     r.Usernames = {"web1"};
                     r.LinuxUsername = "web1";
                     r.CustomerID = 3;
                     r.Retention = 7;
                     r.Target = "s3";
                     r.S3Bucket = "bkp";
                     r.S3Path = "c3";
                     r.S3Endpoint = "s3.example.com";
                     r.S3AccessKey = "ak";
                     r.S3SecretKey = "sk";
                     r.ResticPassword = "rp";
                     return c.RunBackup(bg, r);
                   })
                     .data(R"({"snapshot_id":"5a000001","size_bytes":1048576,"log":"saved","current_snapshots":[{"id":"5a000001","time":"t","hostname":"h","tags":["customer"],"paths":["/var/www/web1"]}],"prune_error":"locked"})"));
  // The list states are reversed from the row above: usernames is null and the other three are
  // filled. The answer has no current_snapshots key, and want(...) expects the result to hold an
  // empty list in its place, so a missing list has to decode as empty and not as an error.
  rows.push_back(W("RunBackup answer without current_snapshots", "POST", "/api/v1/backup/run",
                   R"({"scope":"server","usernames":null,"databases":["shop"],"mail_domains":["example.com"],"ssl_domains":["example.com"],"linux_username":"","customer_id":0,"retention":3,"target":"ftp","s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":"","ftp_host":"ftp.example.com","ftp_user":"u","ftp_password":"p","ftp_path":"/bk","ftp_port":21,"restic_password":"rp","include_panel_state":true,"include_node_state":true,"node_server_id":2})",
                   [](const Client& c) {
                     RunBackupRequest r;
                     r.Scope = "server";
                     r.Databases = {"shop"};
                     r.MailDomains = {"example.com"};
                     r.SSLDomains = {"example.com"};
                     r.Retention = 3;
                     r.Target = "ftp";
                     r.FTPHost = "ftp.example.com";
                     r.FTPUser = "u";
                     r.FTPPassword = "p";
                     r.FTPPath = "/bk";
                     // The port is a number in this request, giving 21 in the body. The connection
                     // test request further down holds its port as a string, so values cannot be
                     // copied between the two without conversion.
                     r.FTPPort = 21;
                     r.ResticPassword = "rp";
                     r.IncludePanelState = true;
                     r.IncludeNodeState = true;
                     r.NodeServerID = 2;
                     return c.RunBackup(bg, r);
                   })
                     .data(R"({"snapshot_id":"x","size_bytes":1,"log":"","prune_error":""})")
                     .want(R"({"snapshot_id":"x","size_bytes":1,"log":"","current_snapshots":[],"prune_error":""})"));
  // The user name goes into the URL path and is absent from the body. The remaining arguments are
  // positional, in the order customer id, target, restic password, bucket, path, endpoint, access
  // key and secret key; nearly all are strings, so the compiler will not notice a swap.
  rows.push_back(W("BackupSnapshots", "POST", "/api/v1/backup/web1/snapshots",
                   R"({"customer_id":3,"target":"s3","restic_password":"rp","s3_bucket":"bkp","s3_path":"c3","s3_endpoint":"s3.example.com","s3_access_key":"ak","s3_secret_key":"sk"})",
                   [](const Client& c) {
                     return c.BackupSnapshots(bg, "web1", 3, "s3", "rp", "bkp", "c3", "s3.example.com", "ak", "sk");
                   })
                     .data(R"([{"id":"5a000001","time":"t","hostname":"h","tags":[],"paths":["/var/www/web1"]}])"));
  // Here the repository settings travel in a request object, with the user name again passed
  // separately for the path. No FTP field is set and none appears in the body, whereas RunBackup
  // sends its blank FTP fields.
  rows.push_back(W("BackupBrowse", "POST", "/api/v1/backup/web1/browse",
                   R"({"snapshot_id":"5a000001","path":"/var/www/web1","customer_id":3,"target":"s3","restic_password":"rp","s3_bucket":"bkp","s3_path":"c3","s3_endpoint":"s3.example.com","s3_access_key":"ak","s3_secret_key":"sk"})",
                   [](const Client& c) {
                     BackupBrowseRequest r;
                     r.SnapshotID = "5a000001";
                     r.Path = "/var/www/web1";
                     r.CustomerID = 3;
                     r.Target = "s3";  // the repository the run above wrote
                     r.ResticPassword = "rp";
                     r.S3Bucket = "bkp";
                     r.S3Path = "c3";
                     r.S3Endpoint = "s3.example.com";
                     r.S3AccessKey = "ak";
                     r.S3SecretKey = "sk";
                     return c.BackupBrowse(bg, "web1", r);
                   })
                     .data(R"([{"name":"index.php","path":"/var/www/web1/index.php","type":"file","size":418,"mtime":"m"}])"));
  // This row pins the three states a restore list can have: file_paths and selected_databases are
  // filled, ssl_domains is present but empty, and mail_domains is unset and sent as null. The
  // single file_path is sent alongside file_paths, so one does not replace the other.
  rows.push_back(W("BackupRestore", "POST", "/api/v1/backup/web1/restore",
                   R"({"snapshot_id":"5a000001","type":"files","file_path":"/var/www/web1/index.php","file_paths":["/a","/b"],"mail_domains":null,"ssl_domains":[],"selected_databases":["shop"],"target":"s3","customer_id":3,"restic_password":"rp","s3_bucket":"bkp","s3_path":"c3","s3_endpoint":"s3.example.com","s3_access_key":"ak","s3_secret_key":"sk"})",
                   [](const Client& c) {
                     BackupRestoreRequest r;
                     r.SnapshotID = "5a000001";
                     r.Type = "files";
                     r.FilePath = "/var/www/web1/index.php";
                     r.FilePaths = std::vector<std::string>{"/a", "/b"};
                     // emplace() with no arguments makes the list present but empty, which gives
                     // [] in the body. Without this line ssl_domains would be sent as null, like
                     // MailDomains, which is left alone.
                     r.SSLDomains.emplace();
                     r.SelectedDatabases = std::vector<std::string>{"shop"};
                     r.Target = "s3";
                     r.CustomerID = 3;
                     r.ResticPassword = "rp";
                     r.S3Bucket = "bkp";
                     r.S3Path = "c3";
                     r.S3Endpoint = "s3.example.com";
                     r.S3AccessKey = "ak";
                     r.S3SecretKey = "sk";
                     return c.BackupRestore(bg, "web1", r);
                   })
                     .data(R"({"snapshot_id":"5a000001","type":"files","log":"restored"})"));
  // Only the target and its own local_path are sent. The FTP keys that the next row uses are
  // absent, because fields left unset are dropped from this request.
  rows.push_back(W("TestBackupConnection for a local target", "POST", "/api/v1/backup/test",
                   R"({"target":"local","local_path":"/backup"})",
                   [](const Client& c) {
                     TestBackupConnectionRequest r;
                     r.Target = "local";
                     r.LocalPath = "/backup";
                     return c.TestBackupConnection(bg, r);
                   }));
  rows.push_back(W("TestBackupConnection for FTP", "POST", "/api/v1/backup/test",
                   R"({"target":"ftp","ftp_host":"ftp.example.com","ftp_port":"2121","ftp_user":"u","ftp_password":"p","ftp_path":"/bk"})",
                   [](const Client& c) {
                     TestBackupConnectionRequest r;
                     r.Target = "ftp";
                     r.FTPHost = "ftp.example.com";
                     // This request keeps the port as text, so the body has "2121" in quotes and
                     // not the bare number.
                     r.FTPPort = "2121";
                     r.FTPUser = "u";
                     r.FTPPassword = "p";
                     r.FTPPath = "/bk";
                     return c.TestBackupConnection(bg, r);
                   }));
}

// Builds the site part that many WordPress requests take as their first member. Its values have to
// agree with kWP, which supplies the same part of the expected bodies, so change the two together.
WPDetailsRequest wpAt() { return {"web1", kDocRoot, ""}; }

// Appends the WordPress rows in the same way as dnsRows. kWP is a run of JSON members without the
// surrounding braces, which is why each body opens with "{" + kWP and any further members start
// with a comma.
void wordpressRows(std::vector<Row>& rows) {
  // The complete body for calls that send nothing beyond the site part. It is a local string, so
  // it may be used while the rows are being built but not inside the lambdas, which capture
  // nothing.
  const std::string common = "{" + kWP + "}";
  // The answer is an object, yet the call returns only the version inside it. The raw string in
  // want(...) includes the quotes, so the expected text is the JSON string "6.5.3" and not the
  // bare characters.
  rows.push_back(W("WPInstall", "POST", "/api/v1/wordpress",
                   "{" + kWP + R"(,"db_name":"web1_wp","db_user":"web1_wp","db_password":"dbpw","site_url":"https://example.com","site_title":"Blog","admin_user":"admin","admin_email":"admin@example.com","admin_pass":"apw","locale":"de_DE"})",
                   [](const Client& c) {
                     return c.WPInstall(bg, {"web1", kDocRoot, "", "web1_wp", "web1_wp", "dbpw", "https://example.com", "Blog",
                                             "admin", "admin@example.com", "apw", "de_DE"});
                   })
                     .data(R"({"wp_version":"6.5.3"})")
                     .want(R"("6.5.3")"));
  rows.push_back(W("WPGetDetails", "POST", "/api/v1/wordpress/details", common,
                   [](const Client& c) { return c.WPGetDetails(bg, "web1", kDocRoot, ""); })
                     .data(R"({"wp_version":"6.5.3","site_url":"https://example.com","site_title":"Blog","admin_user":"admin","plugins":[{"name":"akismet","status":"active","version":"5.3","update":"available"}],"themes":[{"name":"twentytwentyfour","status":"active","version":"1.0","update":"none"}],"core_update":"none"})"));
  // Again one member is unwrapped: the answer's redirect_url becomes the whole result, written as
  // a quoted JSON string.
  rows.push_back(W("WPGenerateLoginURL", "POST", "/api/v1/wordpress/autologin", common,
                   [](const Client& c) { return c.WPGenerateLoginURL(bg, "web1", kDocRoot, ""); })
                     .data(R"({"redirect_url":"https://example.com/wp-login.php?t=1"})")
                     .want(R"("https://example.com/wp-login.php?t=1")"));
  // The new password comes back from the server; the request holds only the site part, and
  // new_password is unwrapped into a plain string result.
  rows.push_back(W("WPResetAdminPassword", "POST", "/api/v1/wordpress/reset-password", common,
                   [](const Client& c) { return c.WPResetAdminPassword(bg, "web1", kDocRoot, ""); })
                     .data(R"({"new_password":"n3w"})")
                     .want(R"("n3w")"));
  rows.push_back(W("WPUpdateCore", "POST", "/api/v1/wordpress/update-core", common,
                   [](const Client& c) { return c.WPUpdateCore(bg, "web1", kDocRoot, ""); }));
  // An absent slug list is sent as null, so the key stays in the body. Dropping it, as ObtainSSL
  // does with empty aliases, would break this row.
  rows.push_back(W("WPUpdatePlugins without slugs", "POST", "/api/v1/wordpress/update-plugins",
                   "{" + kWP + R"(,"slugs":null})",
                   [](const Client& c) { return c.WPUpdatePlugins(bg, {"web1", kDocRoot, "", {}}); }));
  rows.push_back(W("WPUpdateThemes", "POST", "/api/v1/wordpress/update-themes",
                   "{" + kWP + R"(,"slugs":["twentytwentythree"]})",
                   [](const Client& c) {
                     // Naming the vector type makes it explicit that the list is present with one
                     // element, in contrast to the bare {} in the plugin row above.
                     return c.WPUpdateThemes(bg, {"web1", kDocRoot, "", std::vector<std::string>{"twentytwentythree"}});
                   }));
  // The slug request is shared by the toggle, install, delete and activate calls, and its last two
  // fields are the action and the activate flag. A blank action and a false flag both vanish from
  // the body, leaving just the slug after the site part.
  rows.push_back(W("WPTogglePlugin without an action", "POST", "/api/v1/wordpress/plugin/toggle",
                   "{" + kWP + R"(,"slug":"akismet"})",
                   [](const Client& c) { return c.WPTogglePlugin(bg, {"web1", kDocRoot, "", "akismet", "", false}); }));
  rows.push_back(W("WPTogglePlugin with an action", "POST", "/api/v1/wordpress/plugin/toggle",
                   "{" + kWP + R"(,"slug":"akismet","action":"activate"})",
                   [](const Client& c) { return c.WPTogglePlugin(bg, {"web1", kDocRoot, "", "akismet", "activate", false}); }));
  // With the flag true, activate is written. The next row passes false and expects no activate key
  // at all.
  rows.push_back(W("WPInstallPlugin activated", "POST", "/api/v1/wordpress/plugin/install",
                   "{" + kWP + R"(,"slug":"woocommerce","activate":true})",
                   [](const Client& c) { return c.WPInstallPlugin(bg, {"web1", kDocRoot, "", "woocommerce", "", true}); }));
  rows.push_back(W("WPInstallPlugin not activated", "POST", "/api/v1/wordpress/plugin/install",
                   "{" + kWP + R"(,"slug":"classic-editor"})",
                   [](const Client& c) { return c.WPInstallPlugin(bg, {"web1", kDocRoot, "", "classic-editor", "", false}); }));
  rows.push_back(W("WPDeletePlugin", "POST", "/api/v1/wordpress/plugin/delete", "{" + kWP + R"(,"slug":"hello-dolly"})",
                   [](const Client& c) { return c.WPDeletePlugin(bg, {"web1", kDocRoot, "", "hello-dolly", "", false}); }));
  // The upload request treats its flag differently from the slug request: false is written out as
  // "activate":false. Keep the two rules apart when changing how either type is serialised.
  rows.push_back(W("WPUploadPlugin", "POST", "/api/v1/wordpress/plugin/upload",
                   "{" + kWP + R"(,"zip_path":"/tmp/seo.zip","activate":false})",
                   [](const Client& c) { return c.WPUploadPlugin(bg, {wpAt(), "/tmp/seo.zip", false}); }));
  // Theme calls reuse the slug request, so its rule for leaving out blank and false fields applies
  // to them as well.
  rows.push_back(W("WPActivateTheme", "POST", "/api/v1/wordpress/theme/activate",
                   "{" + kWP + R"(,"slug":"twentytwentythree"})",
                   [](const Client& c) { return c.WPActivateTheme(bg, {"web1", kDocRoot, "", "twentytwentythree", "", false}); }));
  rows.push_back(W("WPInstallTheme", "POST", "/api/v1/wordpress/theme/install", "{" + kWP + R"(,"slug":"astra","activate":true})",
                   [](const Client& c) { return c.WPInstallTheme(bg, {"web1", kDocRoot, "", "astra", "", true}); }));
  rows.push_back(W("WPDeleteTheme", "POST", "/api/v1/wordpress/theme/delete", "{" + kWP + R"(,"slug":"twentytwentythree"})",
                   [](const Client& c) { return c.WPDeleteTheme(bg, {"web1", kDocRoot, "", "twentytwentythree", "", false}); }));
  rows.push_back(W("WPUploadTheme", "POST", "/api/v1/wordpress/theme/upload",
                   "{" + kWP + R"(,"zip_path":"/tmp/theme.zip","activate":true})",
                   [](const Client& c) { return c.WPUploadTheme(bg, {wpAt(), "/tmp/theme.zip", true}); }));
  // The user id key is upper-case ID in this answer, whereas the requests below send user_id. JSON
  // keys are case-sensitive, so the two spellings must not be unified.
  rows.push_back(W("WPListUsers", "POST", "/api/v1/wordpress/users", common,
                   [](const Client& c) { return c.WPListUsers(bg, "web1", kDocRoot, ""); })
                     .data(R"([{"ID":1,"user_login":"admin"}])"));
  // The site part is nested in the C++ request through wpAt() but flat on the wire: its members
  // sit beside username and email, not inside an object of their own.
  rows.push_back(W("WPCreateUser", "POST", "/api/v1/wordpress/users/create",
                   "{" + kWP + R"(,"username":"ed","email":"ed@example.com","password":"pw","role":"editor"})",
                   [](const Client& c) {
                     return c.WPCreateUser(bg, {wpAt(), "ed", "ed@example.com", "pw", "editor"});
                   }));
  rows.push_back(W("WPUpdateUserPassword", "POST", "/api/v1/wordpress/users/update-password",
                   "{" + kWP + R"(,"user_id":2,"password":"pw2"})",
                   [](const Client& c) { return c.WPUpdateUserPassword(bg, {wpAt(), 2, "pw2"}); }));
  // The two numbers are positional: 2 is the user to delete and 1 the user named in reassign_to.
  // Swapping them would compile, and only the distinct values in the body would show it.
  rows.push_back(W("WPDeleteUser", "POST", "/api/v1/wordpress/users/delete", "{" + kWP + R"(,"user_id":2,"reassign_to":1})",
                   [](const Client& c) { return c.WPDeleteUser(bg, {wpAt(), 2, 1}); }));
  rows.push_back(W("WPDBOptimize", "POST", "/api/v1/wordpress/db-optimize", common,
                   [](const Client& c) { return c.WPDBOptimize(bg, "web1", kDocRoot, ""); }));
  rows.push_back(W("WPDBImport", "POST", "/api/v1/wordpress/db-import", "{" + kWP + R"(,"sql_path":"/tmp/import.sql"})",
                   [](const Client& c) { return c.WPDBImport(bg, {wpAt(), "/tmp/import.sql"}); }));
  // This answer is a raw SQL download and not a JSON payload, so the row uses reply(...) in place
  // of data(...). The expected text joins what the call returns into one string: the body with its
  // final newline, then a bar, then the Content-Disposition value exactly as sent.
  rows.push_back(W("WPExportDB", "POST", "/api/v1/wordpress/export-db", common,
                   [](const Client& c) { return c.WPExportDB(bg, "web1", kDocRoot, ""); })
                     .reply([] {
                       auto r = fake::Reply::raw(200, "-- dump\n", "application/sql");
                       r.headers.emplace_back("Content-Disposition", "attachment; filename=\"web1.sql\"");
                       return r;
                     }())
                     .want("-- dump\n|attachment; filename=\"web1.sql\""));
  rows.push_back(W("WPSearchReplace", "POST", "/api/v1/wordpress/search-replace",
                   "{" + kWP + R"(,"old_url":"http://example.com","new_url":"https://example.com"})",
                   [](const Client& c) {
                     return c.WPSearchReplace(bg, {"web1", kDocRoot, "", "http://example.com", "https://example.com"});
                   }));
  rows.push_back(W("WPMaintenanceMode", "POST", "/api/v1/wordpress/maintenance-mode", "{" + kWP + R"(,"enable":true})",
                   [](const Client& c) { return c.WPMaintenanceMode(bg, {wpAt(), true}); }));
  // A false flag is written out here too, so switching debug mode off sends "enable":false and not
  // an empty setting.
  rows.push_back(W("WPDebugMode", "POST", "/api/v1/wordpress/debug-mode", "{" + kWP + R"(,"enable":false})",
                   [](const Client& c) { return c.WPDebugMode(bg, {wpAt(), false}); }));
  rows.push_back(W("WPCacheSetup", "POST", "/api/v1/wordpress/cache-setup", "{" + kWP + R"(,"plugin":"w3-total-cache"})",
                   [](const Client& c) { return c.WPCacheSetup(bg, {wpAt(), "w3-total-cache"}); }));
  rows.push_back(W("WPCacheStatus", "POST", "/api/v1/wordpress/cache-status", common,
                   [](const Client& c) { return c.WPCacheStatus(bg, "web1", kDocRoot, ""); })
                     .data(R"({"plugin":"w3-total-cache","enabled":true})"));
  // This call takes a request object while WPCacheStatus above takes three separate strings, yet
  // both must produce the same common body.
  rows.push_back(W("WPCacheFlush", "POST", "/api/v1/wordpress/cache-flush", common,
                   [](const Client& c) { return c.WPCacheFlush(bg, wpAt()); }));
  rows.push_back(W("WPSecurityScan", "POST", "/api/v1/wordpress/security-scan", common,
                   [](const Client& c) { return c.WPSecurityScan(bg, "web1", kDocRoot, ""); })
                     .data(R"({"issues":[],"score":100})"));
  // success is false inside the data itself: it reports the outcome of the checksum comparison,
  // and the list of modified files has to come through with it.
  rows.push_back(W("WPVerifyChecksums", "POST", "/api/v1/wordpress/verify-checksums", common,
                   [](const Client& c) { return c.WPVerifyChecksums(bg, "web1", kDocRoot, ""); })
                     .data(R"({"success":false,"modified_files":["wp-config-sample.php"]})"));
  rows.push_back(W("WPHarden", "POST", "/api/v1/wordpress/harden", "{" + kWP + R"(,"actions":["disable_xmlrpc"]})",
                   [](const Client& c) { return c.WPHarden(bg, {wpAt(), {"disable_xmlrpc"}}); })
                     .data(R"({"applied":["disable_xmlrpc"]})"));
  // The command is passed and sent as one string, "cache flush", and is not split into words on
  // the client side.
  rows.push_back(W("WPRunCLI", "POST", "/api/v1/wordpress/wp-cli", "{" + kWP + R"(,"command":"cache flush"})",
                   [](const Client& c) { return c.WPRunCLI(bg, {wpAt(), "cache flush"}); })
                     .data(R"({"output":"Success"})"));
  rows.push_back(W("WPRollbackCore", "POST", "/api/v1/wordpress/rollback-core", "{" + kWP + R"(,"version":"6.4.3"})",
                   [](const Client& c) { return c.WPRollbackCore(bg, {wpAt(), "6.4.3"}); })
                     .data(R"({"version":"6.4.3"})"));
  rows.push_back(W("WPClone", "POST", "/api/v1/wordpress/clone",
                   "{" + kWP + R"(,"target_path":"/var/www/web1/staging","target_url":"https://staging.example.com","staging_domain":"staging.example.com","php_version":"8.3"})",
                   [](const Client& c) {
                     return c.WPClone(bg, {wpAt(), "/var/www/web1/staging", "https://staging.example.com", "staging.example.com", "8.3"});
                   })
                     .data(R"({"staging_path":"/var/www/web1/staging","staging_url":"https://staging.example.com","staging_db_name":"web1_stg","nginx_config_path":"/etc/nginx/x.conf"})"));
  // Production and staging values are neighbouring strings in a positional list, so a swap would
  // compile; the differing URLs and database names in the body reveal it. The flags are set to
  // true and false so that exchanging them shows as well, and the false one must still be written.
  rows.push_back(W("WPPushToLive", "POST", "/api/v1/wordpress/push-to-live",
                   "{" + kWP + R"(,"production_url":"https://example.com","staging_path":"/var/www/web1/staging","staging_url":"https://staging.example.com","production_db":"web1_wp","staging_db":"web1_stg","sync_files":true,"sync_db":false})",
                   [](const Client& c) {
                     return c.WPPushToLive(bg, {wpAt(), "https://example.com", "/var/www/web1/staging", "https://staging.example.com", "web1_wp", "web1_stg", true, false});
                   })
                     .data(R"({"files_synced":true})"));
  // The body does not start with kWP. The user is sent as linux_username and comes last in the
  // request, after the staging path, database and nginx file, so wpAt() cannot be used here.
  rows.push_back(W("WPDeleteStaging", "POST", "/api/v1/wordpress/delete-staging",
                   R"({"staging_path":"/var/www/web1/staging","staging_db_name":"web1_stg","nginx_config_path":"/etc/nginx/x.conf","linux_username":"web1"})",
                   [](const Client& c) {
                     return c.WPDeleteStaging(bg, {"/var/www/web1/staging", "web1_stg", "/etc/nginx/x.conf", "web1"});
                   }));
  // Install and uninstall share one path and differ by method alone. This DELETE also carries a
  // body, unlike DNSDeleteZone, so the client must not drop bodies for that method.
  rows.push_back(W("WPUninstall", "DELETE", "/api/v1/wordpress", common,
                   [](const Client& c) { return c.WPUninstall(bg, "web1", kDocRoot, ""); }));
}

}  // namespace hd::agent::wirecase

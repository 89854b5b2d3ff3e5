// Wire rows: files, databases and mail.
#include "integration/agent/ops_wire_rows.hpp"

namespace hd::agent::wirecase {

// Appends the rows for file management and log reading to the caller's vector; the functions after
// it do the same for databases with FTP accounts and for mail. Nothing is sent while they run:
// each row stores a client call beside the request it must produce and, where one is needed, a
// scripted answer. Reads mostly put their arguments in the query, whose keys are in alphabetical
// order, while changes mostly use a JSON body compared byte for byte. Rows with data but no want
// expect the result to encode back to that data.
void fileRows(std::vector<Row>& rows) {
  rows.push_back(W("WriteFile", "POST", "/api/v1/filemanager/write",
                   R"({"username":"web1","path":"/public_html/a.txt","content":"hello"})",
                   [](const Client& c) { return c.WriteFile(bg, "web1", "/public_html/a.txt", "hello"); }));
  // The query is ordered by key, so path precedes username although the call takes the user first.
  // Slashes inside a query value become %2F. In the answer, mode is decimal: 420 is octal 0644,
  // which agrees with -rw-r--r--.
  rows.push_back(W("ListFiles", "GET", "/api/v1/filemanager/list?path=%2Fpublic_html&username=web1", none,
                   [](const Client& c) { return c.ListFiles(bg, "web1", "/public_html"); })
                     .data(R"([{"name":"a.txt","path":"/public_html/a.txt","type":"file","size":5,"permissions":"-rw-r--r--","mode":420,"modified_at":"2024-05-01T10:00:00Z","is_text":true}])"));
  // The client returns the content alone, without its enclosing object. The quotes in want come
  // from show, which writes text as a JSON string.
  rows.push_back(W("ReadFile", "GET", "/api/v1/filemanager/read?path=%2Fpublic_html%2Fa.txt&username=web1", none,
                   [](const Client& c) { return c.ReadFile(bg, "web1", "/public_html/a.txt"); })
                     .data(R"({"content":"hello"})")
                     .want(R"("hello")"));
  rows.push_back(W("FMkdir", "POST", "/api/v1/filemanager/mkdir", R"({"username":"web1","path":"/public_html/img"})",
                   [](const Client& c) { return c.FMkdir(bg, "web1", "/public_html/img"); }));
  // Sends the request through the generic DoJSON instead of a named operation. It pins the
  // encoding of FMMkdirRequest itself, which must give the same two keys as the FMkdir row above.
  rows.push_back(W("POST filemanager/mkdir (DoJSON)", "POST", "/api/v1/filemanager/mkdir",
                   R"({"username":"web1","path":"/sub.example.com"})",
                   [](const Client& c) {
                     // The null last argument means that no answer is decoded, so the outcome is
                     // just the status.
                     return c.DoJSON(bg, "POST", "/api/v1/filemanager/mkdir", FMMkdirRequest{"web1", "/sub.example.com"}, nullptr);
                   }));
  // Rename, copy and move share one body shape, username, from and to, and differ only in the
  // path. The from and to values differ in each row, so swapped arguments would change the body.
  rows.push_back(W("RenameFile", "POST", "/api/v1/filemanager/rename",
                   R"({"username":"web1","from":"/public_html/a.txt","to":"/public_html/b.txt"})",
                   [](const Client& c) { return c.RenameFile(bg, "web1", "/public_html/a.txt", "/public_html/b.txt"); }));
  rows.push_back(W("CopyFile", "POST", "/api/v1/filemanager/copy",
                   R"({"username":"web1","from":"/public_html/b.txt","to":"/public_html/c.txt"})",
                   [](const Client& c) { return c.CopyFile(bg, "web1", "/public_html/b.txt", "/public_html/c.txt"); }));
  // The target is the full new file path, including the name, and not just the directory to move
  // into.
  rows.push_back(W("MoveFile", "POST", "/api/v1/filemanager/move",
                   R"({"username":"web1","from":"/public_html/c.txt","to":"/public_html/img/c.txt"})",
                   [](const Client& c) { return c.MoveFile(bg, "web1", "/public_html/c.txt", "/public_html/img/c.txt"); }));
  // The mode is written as octal in the call but travels as a decimal number: 0600 is 6 * 64 =
  // 384. Writing 600 without the leading zero would send a different mode.
  rows.push_back(W("ChmodFile", "POST", "/api/v1/filemanager/chmod",
                   R"({"username":"web1","path":"/public_html/b.txt","mode":384})",
                   [](const Client& c) { return c.ChmodFile(bg, "web1", "/public_html/b.txt", 0600); }));
  // The count stays inside its object in the result, unlike the disk usage below, which is
  // unwrapped.
  rows.push_back(W("FixPermissions", "POST", "/api/v1/filemanager/fix-permissions",
                   R"({"username":"web1","path":"/public_html"})",
                   [](const Client& c) { return c.FixPermissions(bg, "web1", "/public_html"); })
                     .data(R"({"fixed":4})"));
  // The byte count is unwrapped from its object, and since it is a number, want has no JSON quotes
  // around 8192.
  rows.push_back(W("DiskUsage", "GET", "/api/v1/filemanager/disk?username=web1", none,
                   [](const Client& c) { return c.DiskUsage(bg, "web1"); })
                     .data(R"({"bytes":8192})")
                     .want("8192"));
  // A partly failed delete is still a successful call. The answer reports one deleted path and
  // lists /missing under failed, and the caller has to read that list to notice it.
  rows.push_back(W("BulkDelete", "POST", "/api/v1/filemanager/bulk-delete",
                   R"({"username":"web1","paths":["/public_html/img/c.txt","/missing"]})",
                   [](const Client& c) { return c.BulkDelete(bg, "web1", {"/public_html/img/c.txt", "/missing"}); })
                     .data(R"({"deleted":1,"failed":["/missing"]})"));
  // The file is named in the query, so the request has neither a body nor a Content-Type.
  rows.push_back(W("DeleteFile", "DELETE", "/api/v1/filemanager?path=%2Fpublic_html%2Fb.txt&username=web1", none,
                   [](const Client& c) { return c.DeleteFile(bg, "web1", "/public_html/b.txt"); }));
  // The empty filter and status are left out of the query rather than sent as empty parameters.
  // The answer has no matched key, and the result must not gain one when it is encoded again.
  rows.push_back(W("TailLog without filter and status", "GET", "/api/v1/logs/web1?domain=example.com&lines=100&type=access",
                   none, [](const Client& c) { return c.TailLog(bg, "web1", "example.com", "access", 100, "", ""); })
                     .data(R"({"lines":["a","b"],"path":"/var/www/web1/logs/access.log"})"));
  // The space in the filter is encoded as a plus sign, while the hyphen stays as it is. The call
  // passes lines, filter and status in that order, but the query sorts them by name. This answer
  // has matched, which must survive decoding, and its 7 is independent of the single line
  // returned.
  rows.push_back(W("TailLog with filter and status", "GET",
                   "/api/v1/logs/web1?domain=example.com&filter=wp-login+php&lines=50&status=404&type=access", none,
                   [](const Client& c) { return c.TailLog(bg, "web1", "example.com", "access", 50, "wp-login php", "404"); })
                     .data(R"({"lines":["x"],"path":"/p","matched":7})"));
  // The account is a path segment, and the domain and log type are query parameters. The result is
  // a bare array of entries.
  rows.push_back(W("LogRotation", "GET", "/api/v1/logs/web1/rotation?domain=example.com&type=error", none,
                   [](const Client& c) { return c.LogRotation(bg, "web1", "example.com", "error"); })
                     .data(R"([{"file":"error.log.1","index":1,"size":2048,"modified":"2024-05-01"}])"));
}

// The rows work on one database, shop, and name it in the path wherever an existing database is
// addressed. The last three rows cover FTP accounts, which follow the same pattern with the
// account name in the path.
void databaseRows(std::vector<Row>& rows) {
  rows.push_back(W("CreateDatabase", "POST", "/api/v1/databases",
                   R"({"db_name":"shop","db_user":"shop_user","db_password":"pw"})",
                   [](const Client& c) { return c.CreateDatabase(bg, {"shop", "shop_user", "pw"}); }));
  // The answer is an array of plain names, not of objects, and the order of the names is kept:
  // shop stays before blog.
  rows.push_back(W("ListDatabases", "GET", "/api/v1/databases", none, [](const Client& c) { return c.ListDatabases(bg); })
                     .data(R"(["shop","blog"])"));
  // The database moves into the path here, so the body holds only the user and the new password.
  rows.push_back(W("ChangeDatabasePassword", "PUT", "/api/v1/databases/shop/password",
                   R"({"db_user":"shop_user","db_password":"pw2"})",
                   [](const Client& c) { return c.ChangeDatabasePassword(bg, "shop", "shop_user", "pw2"); }));
  // In a JSON body the host wildcard % is sent literally; it needs escaping only in the query of
  // the delete row further down. The password comes before the host, both in the call and in the
  // body.
  rows.push_back(W("CreateDBUser", "POST", "/api/v1/databases/shop/users",
                   R"({"username":"reader","password":"pw","host":"%","grants":["SELECT"]})",
                   [](const Client& c) { return c.CreateDBUser(bg, "shop", "reader", "pw", "%", {"SELECT"}); }));
  // Reads from the path used to create users. The password is not among the keys of an entry.
  rows.push_back(W("ListDBUsers", "GET", "/api/v1/databases/shop/users", none,
                   [](const Client& c) { return c.ListDBUsers(bg, "shop"); })
                     .data(R"([{"username":"reader","host":"%","grants":["SELECT"]}])"));
  // The user is identified by the path together with the host in the body. The grants are sent as
  // a complete list, SELECT included, and not just the added INSERT.
  rows.push_back(W("UpdateDBUserGrants", "PUT", "/api/v1/databases/shop/users/reader",
                   R"({"host":"%","grants":["SELECT","INSERT"]})",
                   [](const Client& c) { return c.UpdateDBUserGrants(bg, "shop", "reader", "%", {"SELECT", "INSERT"}); }));
  // Host comes before password here, the reverse of the create call. Both are strings, so a call
  // with the two swapped would compile and only the body would reveal it.
  rows.push_back(W("ResetDBUserPassword", "POST", "/api/v1/databases/shop/users/reader/password",
                   R"({"host":"%","password":"pw3"})",
                   [](const Client& c) { return c.ResetDBUserPassword(bg, "shop", "reader", "%", "pw3"); }));
  // The host goes in the query, where a literal % has to be written as %25. Left unescaped, it
  // would be read as the start of an escape sequence.
  rows.push_back(W("DeleteDBUser with host %", "DELETE", "/api/v1/databases/shop/users/reader?host=%25", none,
                   [](const Client& c) { return c.DeleteDBUser(bg, "shop", "reader", "%"); }));
  // A host without special characters passes through the same encoding unchanged.
  rows.push_back(W("DeleteDBUser with host localhost", "DELETE", "/api/v1/databases/shop/users/shop_user?host=localhost",
                   none, [](const Client& c) { return c.DeleteDBUser(bg, "shop", "shop_user", "localhost"); }));
  // The user name and password are not chosen by the caller: both come back in the answer together
  // with the expiry time, so the whole object is kept as the result.
  rows.push_back(W("CreatePhpMyAdminSSOUser", "POST", "/api/v1/databases/phpmyadmin-sso-user", R"({"db_name":"shop"})",
                   [](const Client& c) { return c.CreatePhpMyAdminSSOUser(bg, "shop"); })
                     .data(R"({"username":"pma_0123456789abcdef","password":"tmp","expires_at":"2024-05-01T10:05:00Z"})"));
  // Takes the user name in the form the create call returned it and puts it in the path; no
  // database name is needed.
  rows.push_back(W("DeletePhpMyAdminSSOUser", "DELETE", "/api/v1/databases/phpmyadmin-sso-user/pma_0123456789abcdef",
                   none, [](const Client& c) { return c.DeletePhpMyAdminSSOUser(bg, "pma_0123456789abcdef"); }));
  // The data argument is itself JSON text, but it must arrive as a string. Its inner quotes are
  // therefore escaped in the body, and it is not merged in as a nested object.
  rows.push_back(W("WriteSignonToken", "POST", "/api/v1/databases/phpmyadmin-signon-token",
                   R"({"token":"tok123","data":"{\"user\":\"pma_x\",\"pass\":\"y\"}"})",
                   [](const Client& c) { return c.WriteSignonToken(bg, "tok123", R"({"user":"pma_x","pass":"y"})"); }));
  // The two ways to authenticate exclude each other in these rows. With a password, the empty key
  // field is left out of the body.
  rows.push_back(W("ImportDatabaseViaSSH with a password", "POST", "/api/v1/databases/import-ssh",
                   R"({"db_name":"shop","source_host":"old.example.com","source_user":"root","ssh_password":"pw"})",
                   [](const Client& c) { return c.ImportDatabaseViaSSH(bg, {"shop", "old.example.com", "root", "pw", ""}); }));
  // The mirror case: the empty password is left out and ssh_key_b64 appears. The caller passes the
  // key already encoded, and the client sends that text unchanged.
  rows.push_back(W("ImportDatabaseViaSSH with a key", "POST", "/api/v1/databases/import-ssh",
                   R"({"db_name":"shop","source_host":"old.example.com","source_user":"root","ssh_key_b64":"a2V5"})",
                   [](const Client& c) { return c.ImportDatabaseViaSSH(bg, {"shop", "old.example.com", "root", "", "a2V5"}); }));
  // This DELETE has a body, since the database user to go with the database is not part of the
  // path.
  rows.push_back(W("DeleteDatabase", "DELETE", "/api/v1/databases/shop", R"({"db_user":"shop_user"})",
                   [](const Client& c) { return c.DeleteDatabase(bg, "shop", "shop_user"); }));
  // The account name is in the body only on creation; the two rows below carry it in the path.
  rows.push_back(W("CreateFTPAccount", "POST", "/api/v1/ftp/accounts",
                   R"({"username":"ftp1","password":"pw","home_dir":"/var/www/web1"})",
                   [](const Client& c) { return c.CreateFTPAccount(bg, {"ftp1", "pw", "/var/www/web1"}); }));
  rows.push_back(W("ChangeFTPPassword", "PUT", "/api/v1/ftp/accounts/ftp1/password", R"({"password":"pw2"})",
                   [](const Client& c) { return c.ChangeFTPPassword(bg, "ftp1", "pw2"); }));
  rows.push_back(W("DeleteFTPAccount", "DELETE", "/api/v1/ftp/accounts/ftp1", none,
                   [](const Client& c) { return c.DeleteFTPAccount(bg, "ftp1"); }));
}

// The mail rows cover mailboxes, forwarding, DKIM, server settings, the queue, spam handling,
// certificates, and the separate gateway and storage endpoints. Addresses and domains often appear
// as path segments, while settings and secrets go in the body.
void mailRows(std::vector<Row>& rows) {
  rows.push_back(W("CreateMailbox", "POST", "/api/v1/email/mailboxes",
                   R"({"email":"info@example.com","password":"secret","quota_mb":1024})",
                   [](const Client& c) { return c.CreateMailbox(bg, {"info@example.com", "secret", 1024}); }));
  // The @ of an address stays unescaped in a path segment, so the target contains the address as
  // it is written.
  rows.push_back(W("ChangeMailboxPassword", "PUT", "/api/v1/email/mailboxes/info@example.com/password",
                   R"({"password":"new"})",
                   [](const Client& c) { return c.ChangeMailboxPassword(bg, "info@example.com", "new"); }));
  // The quota is an absolute value in the unit its key names, and it is sent as a number.
  rows.push_back(W("UpdateMailboxQuota", "PUT", "/api/v1/email/mailboxes/info@example.com/quota", R"({"quota_mb":2048})",
                   [](const Client& c) { return c.UpdateMailboxQuota(bg, "info@example.com", 2048); }));
  // A read that uses POST, because the list of addresses goes in the body. The answer has one
  // entry per address.
  rows.push_back(W("GetMailboxUsage", "POST", "/api/v1/email/mailboxes/usage", R"({"emails":["info@example.com"]})",
                   [](const Client& c) { return c.GetMailboxUsage(bg, {"info@example.com"}); })
                     .data(R"([{"email":"info@example.com","used_mb":12}])"));
  // Port 0 stands for no port given: source_port is left out of the body altogether. The next row
  // shows the key appearing once a port is set.
  rows.push_back(W("MigrateMailbox with port 0", "POST", "/api/v1/email/mailboxes/info@example.com/migrate",
                   R"({"source_host":"imap.old.example.com","source_user":"info","source_password":"pw","source_ssl":true})",
                   [](const Client& c) {
                     // The port sits between host and user in the call, which is also where its
                     // key would go in the body.
                     return c.MigrateMailbox(bg, "info@example.com", "imap.old.example.com", 0, "info", "pw", true);
                   })
                     .data(R"({"job_id":"job-1"})"));
  // A non-zero port is written between source_host and source_user. The false source_ssl is
  // written too, so only the port is optional in this request.
  rows.push_back(W("MigrateMailbox with port 993", "POST", "/api/v1/email/mailboxes/info@example.com/migrate",
                   R"({"source_host":"imap.old.example.com","source_port":993,"source_user":"info","source_password":"pw","source_ssl":false})",
                   [](const Client& c) {
                     return c.MigrateMailbox(bg, "info@example.com", "imap.old.example.com", 993, "info", "pw", false);
                   })
                     .data(R"({"job_id":"job-2"})"));
  // A failed migration is reported as data and not as a failed call. The status, the count of 3
  // and the error text all have to reach the caller through the decoded result.
  rows.push_back(W("MigrateMailboxStatus", "GET", "/api/v1/email/migrate-status/mig-1", none,
                   [](const Client& c) { return c.MigrateMailboxStatus(bg, "mig-1"); })
                     .data(R"({"id":"mig-1","email":"info@example.com","status":"failed","imported":3,"folder":"INBOX","error":"auth failed"})"));
  // Several destinations are one comma-separated string; the client neither splits it nor turns it
  // into an array.
  rows.push_back(W("CreateForwarder", "POST", "/api/v1/email/forwarders",
                   R"({"source":"sales@example.com","destination":"info@example.com,boss@example.org"})",
                   [](const Client& c) { return c.CreateForwarder(bg, "sales@example.com", "info@example.com,boss@example.org"); }));
  // Only the source address identifies the forwarder, so a single destination cannot be removed
  // with this call.
  rows.push_back(W("DeleteForwarder", "DELETE", "/api/v1/email/forwarders/sales@example.com", none,
                   [](const Client& c) { return c.DeleteForwarder(bg, "sales@example.com"); }));
  // A catch-all belongs to a domain, so the body has domain where the forwarder has a source
  // address.
  rows.push_back(W("CreateCatchAll", "POST", "/api/v1/email/catchalls",
                   R"({"domain":"example.com","destination":"info@example.com"})",
                   [](const Client& c) { return c.CreateCatchAll(bg, "example.com", "info@example.com"); }));
  rows.push_back(W("DeleteCatchAll", "DELETE", "/api/v1/email/catchalls/example.com", none,
                   [](const Client& c) { return c.DeleteCatchAll(bg, "example.com"); }));
  // The script is plain text inside JSON, so its double quotes are escaped in the body. The
  // mailbox is named in the body and not in the path.
  rows.push_back(W("WriteSieveScript", "PUT", "/api/v1/email/sieve",
                   R"({"email":"info@example.com","script":"require \"fileinto\";"})",
                   [](const Client& c) { return c.WriteSieveScript(bg, "info@example.com", "require \"fileinto\";"); }));
  // The caller passes plain SQL and the client encodes it as base64. The 32 characters of the
  // statement become 44, ending in one padding sign. Passing text that is already encoded would
  // encode it twice.
  rows.push_back(W("ImportRoundcubeData", "POST", "/api/v1/email/roundcube-import",
                   R"({"sql_dump":"SU5TRVJUIElOVE8gY29udGFjdHMgVkFMVUVTICgxKTs="})",
                   [](const Client& c) { return c.ImportRoundcubeData(bg, "INSERT INTO contacts VALUES (1);"); }));
  // The scripted selector, s2024, deliberately differs from the requested default. The result has
  // to show the one from the answer, so the client must not fill it in from its argument.
  rows.push_back(W("GenerateDKIMKey", "POST", "/api/v1/dkim/generate", R"({"domain":"example.com","selector":"default"})",
                   [](const Client& c) { return c.GenerateDKIMKey(bg, "example.com", "default"); })
                     .data(R"({"dns_record":"v=DKIM1; k=rsa; p=MIIB","selector":"s2024","domain":"example.com"})"));
  // Reading the key uses the query instead of a body, but returns the same three fields as
  // generating it.
  rows.push_back(W("GetDKIMKey", "GET", "/api/v1/dkim/key?domain=example.com&selector=default", none,
                   [](const Client& c) { return c.GetDKIMKey(bg, "example.com", "default"); })
                     .data(R"({"dns_record":"v=DKIM1; p=x","selector":"default","domain":"example.com"})"));
  // Besides the size limit, the answer has a tls key, and the result must keep both.
  rows.push_back(W("GetMailConfig", "GET", "/api/v1/mail/config", none, [](const Client& c) { return c.GetMailConfig(bg); })
                     .data(R"({"message_size_limit":52428800,"tls":"may"})"));
  // The settings are handed over as a JSON object and sent as they are. Only the key to change is
  // present, here a limit of 104857600 bytes, which is 100 * 1024 * 1024; nothing is added for the
  // settings left out.
  rows.push_back(W("UpdateMailConfigPut", "PUT", "/api/v1/mail/config", R"({"message_size_limit":104857600})",
                   [](const Client& c) { return c.UpdateMailConfigPut(bg, parse(R"({"message_size_limit":104857600})")); }));
  // The second element is a bare string among objects. The result must keep it, so the client
  // cannot insist that each queue entry has the shape of a fixed struct.
  rows.push_back(W("GetMailQueue", "GET", "/api/v1/mail/queue", none, [](const Client& c) { return c.GetMailQueue(bg); })
                     .data(R"([{"id":"A1","size":10},"odd entry"])"));
  // The queue id is the last path segment. Without it the target would equal that of the row that
  // clears the whole queue.
  rows.push_back(W("DeleteMailQueueEntry", "DELETE", "/api/v1/mail/queue/4F1B2C3D4E", none,
                   [](const Client& c) { return c.DeleteMailQueueEntry(bg, "4F1B2C3D4E"); }));
  // A POST without arguments sends no body at all, not an empty object, and therefore no
  // Content-Type either.
  rows.push_back(W("FlushMailQueue", "POST", "/api/v1/mail/queue/flush", none,
                   [](const Client& c) { return c.FlushMailQueue(bg); }));
  // The same method as for one entry, but on the bare queue path, which addresses the whole queue.
  rows.push_back(W("DeleteAllMailQueue", "DELETE", "/api/v1/mail/queue", none,
                   [](const Client& c) { return c.DeleteAllMailQueue(bg); }));
  // The thresholds can have fractions, yet a whole value is written without one: 4 and not 4.0.
  // The empty sender list and the false flag are both written, so this request leaves nothing out.
  rows.push_back(W("SetDomainSpamSettings", "PUT", "/api/v1/mail/spam-settings",
                   R"({"domain":"example.com","reject_threshold":15.5,"greylist_threshold":4,"add_header_threshold":6.5,"whitelist_senders":"a@example.org","blacklist_senders":"","greylist_enabled":true,"upstream_antispam":false})",
                   [](const Client& c) {
                     // The order is reject, greylist and add-header threshold, then the allowed
                     // and the blocked senders. Three numbers and two strings stand side by side,
                     // so the distinct values are what exposes a swap.
                     return c.SetDomainSpamSettings(bg, {"example.com", 15.5, 4, 6.5, "a@example.org", "", true, false});
                   }));
  rows.push_back(W("DeleteDomainSpamSettings", "DELETE", "/api/v1/mail/spam-settings/example.com", none,
                   [](const Client& c) { return c.DeleteDomainSpamSettings(bg, "example.com"); }));
  // The client returns the list itself, without the rbls wrapper. The first entry has no custom
  // key and must not gain one when encoded, while the second keeps its true value.
  rows.push_back(W("GetRBLConfig", "GET", "/api/v1/mail/rbl", none, [](const Client& c) { return c.GetRBLConfig(bg); })
                     .data(R"({"rbls":[{"id":"spamhaus","name":"Spamhaus","rbl":"zen.spamhaus.org","symbol":"RBL_SPAMHAUS","enabled":true},{"id":"own","name":"Own","rbl":"bl.example.com","symbol":"RBL_OWN","enabled":false,"custom":true}]})")
                     .want(R"([{"id":"spamhaus","name":"Spamhaus","rbl":"zen.spamhaus.org","symbol":"RBL_SPAMHAUS","enabled":true},{"id":"own","name":"Own","rbl":"bl.example.com","symbol":"RBL_OWN","enabled":false,"custom":true}])"));
  // The wrapper that reading removes is put back when writing. A false custom flag is omitted, as
  // in the first entry, but a false enabled flag is written, as in the second.
  rows.push_back(W("UpdateRBLConfig", "PUT", "/api/v1/mail/rbl",
                   R"({"rbls":[{"id":"spamhaus","name":"Spamhaus","rbl":"zen.spamhaus.org","symbol":"RBL_SPAMHAUS","enabled":true},{"id":"own","name":"Own","rbl":"bl.example.com","symbol":"RBL_OWN","enabled":false,"custom":true}]})",
                   [](const Client& c) {
                     // The last two values of each entry are enabled and then custom. Swapping
                     // them would still compile, and in this row would change both entries.
                     return c.UpdateRBLConfig(bg, {{"spamhaus", "Spamhaus", "zen.spamhaus.org", "RBL_SPAMHAUS", true, false},
                                                   {"own", "Own", "bl.example.com", "RBL_OWN", false, true}});
                   }));
  // Certificate and key are sent as text inside the JSON body, not as file paths.
  rows.push_back(W("SetMailSNI", "POST", "/api/v1/mail/sni",
                   R"({"domain":"example.com","cert_pem":"-----CERT-----","key_pem":"-----KEY-----"})",
                   [](const Client& c) { return c.SetMailSNI(bg, "example.com", "-----CERT-----", "-----KEY-----"); }));
  rows.push_back(W("DeleteMailSNI", "DELETE", "/api/v1/mail/sni/example.com", none,
                   [](const Client& c) { return c.DeleteMailSNI(bg, "example.com"); }));
  // Takes a list of domains and sends it in the caller's order, with no single domain in the path.
  rows.push_back(W("ReconcileMailSNI", "POST", "/api/v1/mail/sni/reconcile",
                   R"({"domains":["example.com","mail.example.com"]})",
                   [](const Client& c) { return c.ReconcileMailSNI(bg, {"example.com", "mail.example.com"}); }));
  // Only the address is sent; the body has no password or quota, unlike the one that creates a
  // mailbox.
  rows.push_back(W("GatewayAddVirtualUser", "POST", "/api/v1/mail-gateway/virtual-users", R"({"email":"info@example.com"})",
                   [](const Client& c) { return c.GatewayAddVirtualUser(bg, "info@example.com"); }));
  rows.push_back(W("GatewayRemoveVirtualUser", "DELETE", "/api/v1/mail-gateway/virtual-users/info@example.com", none,
                   [](const Client& c) { return c.GatewayRemoveVirtualUser(bg, "info@example.com"); }));
  // Routes a whole domain to one backend. The port is a number in the body and, like the host, is
  // always taken from the caller.
  rows.push_back(W("GatewayAddTransport", "POST", "/api/v1/mail-gateway/transport-map",
                   R"({"domain":"example.com","backend_host":"storage1.example.com","backend_port":24})",
                   [](const Client& c) { return c.GatewayAddTransport(bg, "example.com", "storage1.example.com", 24); }));
  // Works per address where the transport row works per domain; otherwise the body has the same
  // backend host and port keys.
  rows.push_back(W("GatewayAddProxyMap", "POST", "/api/v1/mail-gateway/dovecot-proxy-map",
                   R"({"email":"info@example.com","backend_host":"storage1.example.com","backend_port":993})",
                   [](const Client& c) { return c.GatewayAddProxyMap(bg, "info@example.com", "storage1.example.com", 993); }));
  // The address alone is enough to remove the entry, so the backend does not have to be repeated.
  rows.push_back(W("GatewayRemoveProxyMap", "DELETE", "/api/v1/mail-gateway/dovecot-proxy-map/info@example.com", none,
                   [](const Client& c) { return c.GatewayRemoveProxyMap(bg, "info@example.com"); }));
  rows.push_back(W("GatewayReload", "POST", "/api/v1/mail-gateway/reload", none,
                   [](const Client& c) { return c.GatewayReload(bg); }));
  // The same three fields as for CreateMailbox, but the password is a hash with its scheme prefix.
  // Braces and dollar signs need no escaping in JSON, so it must arrive unchanged.
  rows.push_back(W("StorageCreateMailbox", "POST", "/api/v1/mail-storage/mailbox",
                   R"({"email":"info@example.com","password":"{SHA512-CRYPT}$6$x$hash","quota_mb":512})",
                   [](const Client& c) { return c.StorageCreateMailbox(bg, {"info@example.com", "{SHA512-CRYPT}$6$x$hash", 512}); }));
  rows.push_back(W("StorageDeleteMailbox", "DELETE", "/api/v1/mail-storage/mailbox/info@example.com", none,
                   [](const Client& c) { return c.StorageDeleteMailbox(bg, "info@example.com"); }));
  // Without dates the two keys are left out instead of being sent as empty strings.
  rows.push_back(W("SetAutoresponder without dates", "PUT", "/api/v1/mail-storage/autoresponder",
                   R"({"email":"info@example.com","enabled":true,"subject":"Away","body":"Back Monday"})",
                   [](const Client& c) {
                     // The two trailing empty strings are the start and end dates.
                     return c.SetAutoresponder(bg, {"info@example.com", true, "Away", "Back Monday", "", ""});
                   }));
  // Only the dates are optional. The empty subject and body and the false enabled flag are still
  // written, so switching the reply off sends a complete record.
  rows.push_back(W("SetAutoresponder with dates", "PUT", "/api/v1/mail-storage/autoresponder",
                   R"({"email":"info@example.com","enabled":false,"subject":"","body":"","start_at":"2024-07-01","end_at":"2024-07-14"})",
                   [](const Client& c) {
                     // The dates are strings and are passed on in the form the caller gives them.
                     return c.SetAutoresponder(bg, {"info@example.com", false, "", "", "2024-07-01", "2024-07-14"});
                   }));
  // The limit applies to an account name, not to a mail address, and is sent as a number per hour.
  rows.push_back(W("SetMailRateLimit", "POST", "/api/v1/ratelimit", R"({"username":"web1","max_per_hour":200})",
                   [](const Client& c) { return c.SetMailRateLimit(bg, "web1", 200); }));
  // The address in the path is all that is sent; there is no body.
  rows.push_back(W("DeleteMailbox", "DELETE", "/api/v1/email/mailboxes/info@example.com", none,
                   [](const Client& c) { return c.DeleteMailbox(bg, "info@example.com"); }));
}


}  // namespace hd::agent::wirecase

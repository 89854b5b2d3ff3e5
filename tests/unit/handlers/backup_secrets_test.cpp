// Repository passwords and target credentials of backup schedules: the derivation, the two
// password rules, sealing and opening of the target secrets with the legacy FTP column, and
// the fill-in from the "backup_" settings.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "handlers/backup/backup_secrets.hpp"

namespace hd::handlers {
namespace {

// Serves two purposes: the sealing key is derived from it, and so are the repository passwords of
// schedules without a key of their own.
constexpr std::string_view kUnitSecret = "unit-secret";

// Derived anew on each call; the tests rely on equal input giving an equal key, since they seal
// with one result and open with another.
crypto::Key unitKey() { return crypto::DeriveKey(kUnitSecret); }

std::string sealed(std::string_view plain) { return *crypto::Encrypt(unitKey(), plain); }
// Gives well-formed sealed text that the unit key cannot open, as is left behind when the secret
// has been changed.
std::string sealedElsewhere(std::string_view plain) { return *crypto::Encrypt(crypto::DeriveKey("old-secret"), plain); }

TEST(BackupSecrets, DerivedPasswordIsStableAcrossReleases) {
  // Fixed vectors: a changed label or digest would orphan every repository without a key.
  EXPECT_EQ(deriveResticPassword(kUnitSecret, 42), "cc0b470b471b045f698f14ba53dde8f972ce3c83e445867ec4555428052712e3");
  // Number 0 is the one used for server-wide schedules, which have no customer; see the password
  // rules below.
  EXPECT_EQ(deriveResticPassword(kUnitSecret, 0), "4ce4526761f98431013ee66f638305a15bfb6e457a41f806c50d82b9fc3b7b44");
  EXPECT_EQ(kRepoPasswordLabel.size(), 7u);
}

// A repository key is handed out already sealed, so the tests open it before looking inside: 64
// lowercase hex digits, which is 32 bytes.
TEST(BackupSecrets, RepoKeysAreSealedRandomHex) {
  BackupSecrets secrets(unitKey(), std::string(kUnitSecret));
  auto a = secrets.generateRepoKey();
  auto b = secrets.generateRepoKey();
  ASSERT_TRUE(a && b);
  auto plain = crypto::Decrypt(unitKey(), *a);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 64u);
  EXPECT_EQ(plain->find_first_not_of("0123456789abcdef"), std::string::npos) << *plain;
  // The opened keys are compared, because two sealed texts could differ even if they held the same
  // password.
  EXPECT_NE(*plain, *crypto::Decrypt(unitKey(), *b));

  // Without a sealing key the call has to fail; returning the password unsealed would put it into
  // storage in clear.
  auto none = BackupSecrets({}, std::string(kUnitSecret)).generateRepoKey();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "encryption key not configured");
}

// A schedule's own key wins under both rules if it opens. Otherwise the password is derived from
// the secret and the customer's id. The rules part only for a server-wide schedule with no usable
// key: Routes derives with 0, Worker refuses. A key that cannot be opened is treated like a
// missing one, under either rule.
TEST(BackupSecrets, PasswordRules) {
  const std::string derived5 = deriveResticPassword(kUnitSecret, 5);
  const std::string derived0 = deriveResticPassword(kUnitSecret, 0);
  const std::string routesErr =
      "no encryption key and no JWT_SECRET configured — cannot derive restic password for schedule 9";
  const std::string workerErr = "server-wide schedule 9 has no RepoKeyEnc; cannot derive restic password";
  struct Case {
    std::string name;
    std::string repoKeyEnc;
    // No customer means a server-wide schedule, which is not the same as a customer with some id.
    std::optional<std::uint64_t> customer;
    bool keyHeld;
    std::string secret;
    PasswordRule rule;
    // The error is wrapped in a pair so that the two alternatives have different types; with two
    // plain strings, std::get_if could not select one by type.
    std::variant<std::string, std::pair<int, std::string>> want;  // password, or {0, error}
  };
  auto pw = [](std::string p) { return std::variant<std::string, std::pair<int, std::string>>(std::move(p)); };
  auto err = [](std::string e) { return std::variant<std::string, std::pair<int, std::string>>(std::pair{0, e}); };
  const std::string s = std::string(kUnitSecret);
  const std::vector<Case> cases = {
      {"own key", sealed("my key"), 5, true, s, PasswordRule::Routes, pw("my key")},
      {"own key, worker", sealed("my key"), std::nullopt, true, s, PasswordRule::Worker, pw("my key")},
      {"no key, customer", "", 5, true, s, PasswordRule::Routes, pw(derived5)},
      {"no key, customer, worker", "", 5, true, s, PasswordRule::Worker, pw(derived5)},
      {"key under an old secret", sealedElsewhere("lost"), 5, true, s, PasswordRule::Routes, pw(derived5)},
      {"key but none held", sealed("my key"), 5, false, s, PasswordRule::Routes, pw(derived5)},
      {"server-wide without key", "", std::nullopt, true, s, PasswordRule::Routes, pw(derived0)},
      {"server-wide without key, worker", "", std::nullopt, true, s, PasswordRule::Worker, err(workerErr)},
      {"server-wide, key unreadable, worker", sealedElsewhere("x"), std::nullopt, true, s, PasswordRule::Worker,
       err(workerErr)},
      {"no secret", "", 5, true, "", PasswordRule::Routes, err(routesErr)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    models::BackupSchedule sch;
    // The expected error texts above name schedule 9, so this number and those texts change
    // together.
    sch.ID = 9;
    sch.RepoKeyEnc = tc.repoKeyEnc;
    sch.CustomerID = tc.customer;
    // An empty Key stands for a server on which no encryption key is configured.
    BackupSecrets secrets(tc.keyHeld ? unitKey() : crypto::Key{}, tc.secret);
    auto got = secrets.resticPassword(sch, tc.rule);
    // The expected kind decides which way the result is read, so a password where an error is due
    // fails, and the reverse too.
    if (auto* want = std::get_if<std::string>(&tc.want)) {
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().msg, std::get<1>(tc.want).second);
    }
  }
}

TEST(BackupSecrets, TargetSecretsSealAndOpen) {
  BackupSecrets secrets(unitKey(), std::string(kUnitSecret));
  BackupSecrets keyless({}, std::string(kUnitSecret));
  // An empty secret stays empty instead of becoming sealed emptiness, so an empty column keeps
  // meaning that nothing is set. Without a key the result is also empty: the secret is dropped
  // rather than returned in clear.
  EXPECT_EQ(secrets.encryptS3SecretKey(""), "");
  EXPECT_EQ(keyless.encryptS3SecretKey("s3cret"), "");
  EXPECT_EQ(keyless.encryptFTPPassword("pw"), "");

  models::BackupSchedule s;
  // The log lines checked at the end have to carry this id.
  s.ID = 3;
  s.S3SecretKeyEnc = secrets.encryptS3SecretKey("s3cret");
  s.FTPPasswordEnc = secrets.encryptFTPPassword("ftp-pw");
  EXPECT_EQ(s.S3SecretKeyEnc.find("s3cret"), std::string::npos);
  EXPECT_EQ(secrets.resolveS3SecretKey(s), "s3cret");
  EXPECT_EQ(secrets.resolveFTPPassword(s), "ftp-pw");
  // A sealed value that cannot be opened resolves to empty text and not to its sealed form, which
  // would otherwise be sent as the secret.
  EXPECT_EQ(keyless.resolveS3SecretKey(s), "");

  // The legacy clear column: used when nothing sealed opens, with a warning naming only
  // the schedule.
  std::vector<std::string> lines;
  // The sink writes into the local vector by reference, so it has to be removed before the
  // function ends. Up to that point only EXPECT checks are used, as a failed ASSERT would return
  // early and leave the sink behind.
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  s.FTPPassword = "legacy-pw";
  // With no sealed password at all, the legacy column is the normal source and no warning is due.
  // The warning belongs to the next step, where a sealed one is present but does not open.
  s.FTPPasswordEnc = "";
  EXPECT_EQ(secrets.resolveFTPPassword(s), "legacy-pw");
  EXPECT_TRUE(lines.empty());
  s.FTPPasswordEnc = sealedElsewhere("old");
  EXPECT_EQ(secrets.resolveFTPPassword(s), "legacy-pw");
  // The same fallback under the worker's rule; only the wording of its warning differs.
  EXPECT_EQ(secrets.resolveFTPPassword(s, PasswordRule::Worker), "legacy-pw");
  s.S3SecretKeyEnc = "not sealed";
  // The S3 secret has no legacy column to fall back to, so it ends up empty. It logs no fallback
  // warning either, which the count of two lines below depends on.
  EXPECT_EQ(secrets.resolveS3SecretKey(s), "");
  log::setSink(nullptr);
  // Has to stop the test on a wrong count, since both lines are then read by index.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"failed to decrypt FTPPasswordEnc; falling back to legacy field\""), std::string::npos);
  EXPECT_NE(lines[1].find("failed to decrypt FTPPasswordEnc in worker; falling back to legacy field"), std::string::npos);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("\"schedule_id\":3"), std::string::npos) << l;
    EXPECT_EQ(l.find("legacy-pw"), std::string::npos) << l;
  }
}

// Covers when a schedule takes over the panel's target. A field counts as the schedule's own if it
// is set and differs from the panel's; a single one blocks the whole fill-in. A sealed secret that
// does not open also counts as own, so everything stays empty there. Secrets in the settings may
// be sealed or in clear, and both forms are used.
TEST(BackupSecrets, FillInFromSettings) {
  BackupSecrets secrets(unitKey(), std::string(kUnitSecret));
  // The S3 secrets are sealed and the FTP password is in clear, so both stored forms are met. No
  // FTP port is set; cases that need one add it.
  const std::map<std::string, std::string> globals = {
      {"backup_s3_endpoint", "https://s3.example.net"}, {"backup_s3_bucket", "global-bucket"},
      {"backup_s3_path", "/g"},                           {"backup_s3_access_key", sealed("G-ACCESS")},
      {"backup_s3_secret_key", sealed("G-SECRET")},      {"backup_ftp_host", "ftp.example.net"},
      {"backup_ftp_user", "guser"},                       {"backup_ftp_password", "stored-in-clear"},
      {"backup_ftp_path", "/gftp"},
  };
  struct Case {
    std::string name;
    std::function<void(models::BackupSchedule&)> edit;
    // S3Only leaves an FTP schedule unfilled, even if it has no field of its own.
    TargetFill fill;
    std::map<std::string, std::optional<std::string>> settings;  // overrides; nullopt removes
    BackupTarget want;
  };
  // Nine strings in a row, so the order matters and the compiler cannot catch a swap: endpoint,
  // bucket, path, access key, secret key, then FTP host, user, password and path. Port 21 is what
  // a schedule has when neither it nor the panel gives another.
  auto target = [](std::string ep, std::string b, std::string p, std::string ak, std::string sk, std::string fh,
                   std::string fu, std::string fpw, std::string fp, std::int64_t port = 21) {
    return BackupTarget{ep, b, p, ak, sk, fh, fu, fpw, fp, port};
  };
  const auto panelS3 = target("https://s3.example.net", "global-bucket", "/g", "G-ACCESS", "G-SECRET", "", "", "", "");
  // The panel's target goes out only as a whole: a field of the schedule's own (one the
  // panel's differs from) leaves every other field its own, with no panel secret.
  const std::vector<Case> cases = {
      {"s3, nothing of its own", [](auto& s) { s.Target = "s3"; }, TargetFill::S3Only, {}, panelS3},
      {"s3, only a bucket of its own", [](auto& s) { s.Target = "s3"; s.S3Bucket = "own"; }, TargetFill::S3AndFTP, {},
       target("", "own", "", "", "", "", "", "", "")},
      {"s3, only a path of its own", [](auto& s) { s.Target = "s3"; s.S3Path = "/other"; }, TargetFill::S3AndFTP, {},
       target("", "", "/other", "", "", "", "", "", "")},
      {"s3, only an endpoint of its own", [](auto& s) { s.Target = "s3"; s.S3Endpoint = "https://evil.example"; },
       TargetFill::S3Only, {}, target("https://evil.example", "", "", "", "", "", "", "", "")},
      {"s3, the panel's own values named",
       [](auto& s) {
         // Bucket and endpoint equal the panel's and so are not the schedule's own; the missing
         // path and keys are filled in as if nothing had been named.
         s.Target = "s3";
         s.S3Bucket = "global-bucket";
         s.S3Endpoint = "https://s3.example.net";
       },
       TargetFill::S3Only, {}, panelS3},
      {"s3, the panel's secret copied", [&](auto& s) { s.Target = "s3"; s.S3SecretKeyEnc = sealed("G-SECRET"); },
       TargetFill::S3Only, {}, panelS3},
      {"s3, every field its own",
       [&](auto& s) {
         s.Target = "s3";
         s.S3Endpoint = "e";
         s.S3Bucket = "b";
         s.S3Path = "p";
         s.S3AccessKey = "a";
         s.S3SecretKeyEnc = sealed("own-secret");
       },
       TargetFill::S3Only, {}, target("e", "b", "p", "a", "own-secret", "", "", "", "")},
      {"s3, own secret unreadable", [](auto& s) { s.Target = "s3"; s.S3SecretKeyEnc = sealedElsewhere("x"); },
       TargetFill::S3Only, {}, target("", "", "", "", "", "", "", "", "")},
      {"s3, setting secret stored unsealed", [](auto& s) { s.Target = "s3"; }, TargetFill::S3Only,
       {{"backup_s3_secret_key", "plain-secret"}, {"backup_s3_endpoint", std::nullopt}},
       target("", "global-bucket", "/g", "G-ACCESS", "plain-secret", "", "", "", "")},
      {"ftp, a user of its own", [](auto& s) { s.Target = "ftp"; s.FTPUser = "own"; }, TargetFill::S3AndFTP,
       {{"backup_ftp_port", "2121"}}, target("", "", "", "", "", "", "own", "", "")},
      {"ftp, the panel's with its port", [](auto& s) { s.Target = "ftp"; }, TargetFill::S3AndFTP,
       {{"backup_ftp_password", sealed("G-FTP")}, {"backup_ftp_port", "2121"}},
       target("", "", "", "", "", "ftp.example.net", "guser", "G-FTP", "/gftp", 2121)},
      // The port counts like the other fields: none (0), the default 21 a creation stores
      // for none, or the panel's own.
      {"ftp, the panel's host on another port",
       [](auto& s) {
         // The host matches, but 2200 is neither 0, 21 nor the panel's 2121. It may be a different
         // server, so neither the panel's user nor its password is handed over.
         s.Target = "ftp";
         s.FTPHost = "ftp.example.net";
         s.FTPPort = 2200;
       },
       TargetFill::S3AndFTP, {{"backup_ftp_port", "2121"}}, target("", "", "", "", "", "ftp.example.net", "", "", "", 2200)},
      {"ftp, another port than the panel's unset one", [](auto& s) { s.Target = "ftp"; s.FTPPort = 2121; },
       TargetFill::S3AndFTP, {}, target("", "", "", "", "", "", "", "", "", 2121)},
      {"ftp, the panel's port named",
       [](auto& s) {
         s.Target = "ftp";
         s.FTPHost = "ftp.example.net";
         s.FTPPort = 2121;
       },
       TargetFill::S3AndFTP, {{"backup_ftp_port", "2121"}},
       target("", "", "", "", "", "ftp.example.net", "guser", "stored-in-clear", "/gftp", 2121)},
      {"ftp, port 0", [](auto& s) { s.Target = "ftp"; s.FTPPort = 0; }, TargetFill::S3AndFTP,
       {{"backup_ftp_port", "2121"}}, target("", "", "", "", "", "ftp.example.net", "guser", "stored-in-clear", "/gftp", 2121)},
      {"ftp, a port setting that is none", [](auto& s) { s.Target = "ftp"; }, TargetFill::S3AndFTP,
       {{"backup_ftp_port", "70000"}}, target("", "", "", "", "", "ftp.example.net", "guser", "stored-in-clear", "/gftp")},
      {"ftp, the panel's host and password copied",
       [&](auto& s) {
         // The schedule's password is sealed and the panel's is in clear, so they can only match
         // once the sealed one has been opened.
         s.Target = "ftp";
         s.FTPHost = "ftp.example.net";
         s.FTPPasswordEnc = sealed("stored-in-clear");
       },
       TargetFill::S3AndFTP, {}, target("", "", "", "", "", "ftp.example.net", "guser", "stored-in-clear", "/gftp")},
      {"ftp, a legacy clear password of its own", [](auto& s) { s.Target = "ftp"; s.FTPPassword = "legacy"; },
       TargetFill::S3AndFTP, {}, target("", "", "", "", "", "", "", "legacy", "")},
      {"ftp, S3 only leaves FTP alone", [](auto& s) { s.Target = "ftp"; }, TargetFill::S3Only, {},
       target("", "", "", "", "", "", "", "", "")},
      {"local takes nothing", [](auto& s) { s.Target = "local"; s.S3Bucket = "own"; }, TargetFill::S3AndFTP, {},
       target("", "own", "", "", "", "", "", "", "")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case works on its own copy, so that an override or a removed setting does not reach the
    // cases after it.
    auto g = globals;
    for (const auto& [k, v] : tc.settings)
      if (v) g[k] = *v;
      else g.erase(k);
    models::BackupSchedule s;
    // The edit starts from a default schedule, so a field it does not touch keeps the model's
    // default.
    tc.edit(s);
    auto got = secrets.fillTarget(s, g, tc.fill);
    // Compared field by field, so that a failure names the field at fault and shows whether a
    // panel value slipped in.
    EXPECT_EQ(got.S3Endpoint, tc.want.S3Endpoint);
    EXPECT_EQ(got.S3Bucket, tc.want.S3Bucket);
    EXPECT_EQ(got.S3Path, tc.want.S3Path);
    EXPECT_EQ(got.S3AccessKey, tc.want.S3AccessKey);
    EXPECT_EQ(got.S3SecretKey, tc.want.S3SecretKey);
    EXPECT_EQ(got.FTPHost, tc.want.FTPHost);
    EXPECT_EQ(got.FTPUser, tc.want.FTPUser);
    EXPECT_EQ(got.FTPPassword, tc.want.FTPPassword);
    EXPECT_EQ(got.FTPPath, tc.want.FTPPath);
    EXPECT_EQ(got.FTPPort, tc.want.FTPPort);
  }
}

}  // namespace
}  // namespace hd::handlers

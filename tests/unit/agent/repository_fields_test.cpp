// The repository fields' rules, and the backup requests that refuse a value breaking one
// before anything is sent.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <string>

#include "agent/ops_dns.hpp"
#include "agent/ops_system.hpp"
#include "agent/repository_fields.hpp"

namespace hd::agent {
namespace {

TEST(RepositoryFields, EachKindHasItsRule) {
  struct Case {
    const char* field;
    std::string value;
    bool fits;
  };
  const Case cases[] = {
      {"s3_bucket", "my-bucket.backups", true},
      {"s3_bucket", "abc", true},
      {"s3_bucket", std::string(63, 'a'), true},
      {"s3_bucket", "", true},  // not set: the panel's setting fills it
      {"s3_bucket", "ab", false},
      {"s3_bucket", std::string(64, 'a'), false},
      {"s3_bucket", "My-Bucket", false},
      {"s3_bucket", "b/../panel-bucket", false},
      {"s3_bucket", "b --password-command=id", false},
      {"s3_bucket", "-bucket", false},
      {"s3_bucket", "bucket-", false},
      {"s3_bucket", ".bucket", false},
      {"s3_bucket", "my..bucket", false},
      {"s3_bucket", "my_bucket", false},
      {"s3_bucket", "192.168.1.1", false},  // S3 reads it as an address
      {"s3_bucket", "192.168.1.bkp", true},
      {"s3_path", "site/daily", true},
      {"s3_path", "/site/daily/", true},
      {"s3_path", "~x/a-b_c.d", true},
      {"s3_path", std::string(255, 'p'), true},
      {"s3_path", std::string(256, 'p'), false},
      {"s3_path", "x\n--repo=/var/backups", false},
      {"s3_path", "../../other-tenant", false},
      {"s3_path", "site/..", false},
      {"s3_path", "-x", false},
      {"s3_path", "a//b", false},
      {"s3_path", "a/./b", false},
      {"s3_path", "a b", false},
      {"s3_path", "a$b", false},
      {"ftp_path", "/backups", true},
      {"ftp_path", "..x", false},
      {"s3_access_key", "AKIAIOSFODNN7EXAMPLE", true},
      {"s3_access_key", std::string(128, 'A'), true},
      {"s3_access_key", std::string(129, 'A'), false},
      {"s3_access_key", "AK\nX", false},
      {"s3_secret_key", "wJalr/K7MDENG+bPxR'\"$:\\ x\xc3\xa4", true},
      {"s3_secret_key", std::string("s\0k", 3), false},
      {"s3_secret_key", "s\x7fk", false},
      {"s3_secret_key", "s\xc2\x85k", false},  // U+0085, a C1 control
      {"s3_secret_key", "s\u2028k", false},      // a line separator: the secret kind refuses it
      {"s3_secret_key", "s\xffk", false},        // not UTF-8
      {"ftp_user", "backup@example.org", true},
      {"ftp_user", "u\r\nPASS x", false},
      {"ftp_password", "p'w\"$:\\ x", true},
      {"ftp_password", "p\tw", false},
      // Not a repository field: no rule here.
      {"snapshot_id", "x\ny", true},
  };
  for (const auto& c : cases) {
    auto bad = badRepositoryField(c.field, c.value);
    EXPECT_EQ(!bad, c.fits) << c.field << " " << c.value;
    if (bad) {
      EXPECT_TRUE(bad->starts_with(std::string("invalid ") + c.field + ": ")) << *bad;
      EXPECT_EQ(bad->find(c.value), std::string::npos) << "the value is never repeated: " << *bad;
    }
  }
}

// Each repository member of a request, by its wire name: a value that fits every kind
// passes, one that fits none is refused naming the member.
template <class R>
void expectRepositoryMembersChecked(std::initializer_list<std::pair<const char*, std::string R::*>> members) {
  for (const auto& [field, member] : members) {
    SCOPED_TRACE(field);
    R r;
    r.*member = "site-daily";
    EXPECT_TRUE(checkRepositoryFields(r));
    r.*member = "-x\n";
    auto st = checkRepositoryFields(r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kRepositoryFieldRefused));
    EXPECT_TRUE(st.error().msg.starts_with(std::string("invalid ") + field + ": ")) << st.error().msg;
    EXPECT_TRUE(st.error().msg.ends_with("; nothing was sent to the agent")) << st.error().msg;
  }
}

template <class R>
void expectS3MembersChecked() {
  expectRepositoryMembersChecked<R>({{"s3_bucket", &R::S3Bucket},
                                     {"s3_path", &R::S3Path},
                                     {"s3_access_key", &R::S3AccessKey},
                                     {"s3_secret_key", &R::S3SecretKey}});
}

template <class R>
void expectFTPMembersChecked() {
  expectRepositoryMembersChecked<R>(
      {{"ftp_user", &R::FTPUser}, {"ftp_password", &R::FTPPassword}, {"ftp_path", &R::FTPPath}});
}

// Every backup request that names a repository checks each of its repository members;
// members of other kinds are not its business.
TEST(RepositoryFields, BackupRequestsRefuseBeforeSending) {
  expectS3MembersChecked<RunBackupRequest>();
  expectFTPMembersChecked<RunBackupRequest>();
  expectS3MembersChecked<BackupRestoreRequest>();
  expectS3MembersChecked<BackupSnapshotsRequest>();
  expectS3MembersChecked<BackupBrowseRequest>();
  expectS3MembersChecked<RestoreNodeRequest>();
  expectFTPMembersChecked<RestoreNodeRequest>();
  // Other members of a request keep their own rules.
  BackupRestoreRequest other;
  other.SnapshotID = "x\ny";
  other.FilePath = "../x";
  EXPECT_TRUE(checkRepositoryFields(other));
}

}  // namespace
}  // namespace hd::agent

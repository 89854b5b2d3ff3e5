// A test of an import source over the private sshd: the server, and a host-key store of its
// own in a temporary directory. Skips where the sshd cannot run.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "services/importer/host_key_store.hpp"
#include "support/ssh_server.hpp"

namespace hd::test {

class SSHSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = TestSSHServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(sshd.running());
    char tmpl[] = "/tmp/hdknown.XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    storeDir = tmpl;
    keys = std::make_unique<services::importer::HostKeyStore>(storeDir);
  }
  void TearDown() override {
    if (!storeDir.empty()) std::filesystem::remove_all(storeDir);
  }

  TestSSHServer sshd;
  std::filesystem::path storeDir;
  std::unique_ptr<services::importer::HostKeyStore> keys;
};

}  // namespace hd::test

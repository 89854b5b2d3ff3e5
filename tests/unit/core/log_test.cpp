// Log lines written from many threads at once reach stdout whole, each exactly once, and
// each thread's lines in the order it logged them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace hd {
namespace {

TEST(Log, ConcurrentLinesArriveWholeOnceAndInOrder) {
  char path[] = "/tmp/hostdeck-log-test.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(::dup2(fd, STDOUT_FILENO), 0);

  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Long and short lines, and now and then an error, which waits for its line.
      std::string pad(static_cast<std::size_t>(t * 500), 'p');
      for (int i = 0; i < kLines; ++i) {
        if (i % 500 == 0) log::error("log test", {{"t", t}, {"i", i}, {"pad", pad}});
        else log::info("log test", {{"t", t}, {"i", i}, {"pad", pad}});
      }
    });
  for (auto& th : threads) th.join();

  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::map<int, int> next;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    auto t = line.find("\"t\":"), i = line.find("\"i\":");
    ASSERT_NE(t, std::string::npos) << line;
    ASSERT_NE(i, std::string::npos) << line;
    ASSERT_EQ(line.back(), '}') << "torn line: " << line.substr(0, 120);
    int tv = std::stoi(line.substr(t + 4)), iv = std::stoi(line.substr(i + 4));
    EXPECT_EQ(iv, next[tv]) << "thread " << tv << " out of order";
    next[tv] = iv + 1;
  }
  ::unlink(path);
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace hd

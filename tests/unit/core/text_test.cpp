/*
 * Checks shellQuote against a real shell: each word is quoted, printed by the shell and compared
 * with the original, so blanks, quotes, expansions and newlines must all come through unchanged.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/text.hpp"

namespace hd {
namespace {

// What /bin/sh makes of `printf %s <word>`: the quoted word must come back byte for byte.
std::string throughShell(const std::string& word) {
  std::string cmd = "printf %s " + word;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  char buf[256];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(ShellQuote, EveryWordSurvivesTheShell) {
  for (std::string s : {std::string(), std::string("plain"), std::string("it's"), std::string("''"),
                        std::string("a b\tc"), std::string("$(id) `id` $HOME ${x}"), std::string("\\\"\\'"),
                        std::string("; rm -rf / #"), std::string("-n"), std::string("*?[a]"),
                        std::string("line1\nline2"), std::string("ünïcode")}) {
    EXPECT_EQ(throughShell(shellQuote(s)), s) << shellQuote(s);
  }
  // A single quote cannot stand inside single quotes, so the quoted part is closed, an escaped
  // quote added and a new part opened.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
}

}  // namespace
}  // namespace hd

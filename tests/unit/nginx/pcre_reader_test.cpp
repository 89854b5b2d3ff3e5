// Patterns read as PCRE2 reads them: what the reader follows (groups, names, what PCRE2's match
// limit cannot count) and what it leaves unread rather than guess.
#include <gtest/gtest.h>

#include <string>

#include "nginx/pcre_reader.hpp"

namespace hd::nginx {
namespace {

TEST(PcreReader, ReadsWhatItFollowsAndLeavesTheRestUnread) {
  struct Row {
    const char* pattern;
    bool readable;
    int groups;
    const char* unseen;  // the start of the reason, "" for none
    double work;         // bytes one step examines
  };
  // PCRE2 nests at most 250 groups, the panel's own around the pattern among them; at most 32
  // capture (each step copies all their offsets).
  const std::string nested249 = std::string(249, '(') + "a" + std::string(249, ')');
  const std::string nested250 = std::string(250, '(') + "a" + std::string(250, ')');
  const std::string nested32 = std::string(32, '(') + "a" + std::string(32, ')');
  const std::string nested33 = std::string(33, '(') + "a" + std::string(33, ')');
  const std::string class64 = "^/[" + std::string(64, 'a') + "]";
  const std::string class65 = "^/[" + std::string(65, 'a') + "]";
  const Row rows[] = {
      {"^/a/(.+)\\z", true, 1, "", 3 + 7 * 2},
      {"(?<n>a)(?P<m>b)(?'o'c)", true, 3, "", 1},
      {"comment_author|wordpress_[a-f0-9]+", true, 0, "", 14},
      {"^/a{20}", true, 0, "", 2 + 2 * 19},
      // A literal whose first byte recurs (a scan's step compares up to 1 + 1 of it), and a
      // group entered without a step, its branch once a fixed turn.
      {"xaxab", true, 0, "", 5 + 7 * 2},
      {"(?:(?:a){3}){2}", true, 0, "", (16 + (16 + 1) * 3) * 2},
      {"\\Qa)b\\E", true, 0, "", 3},
      {"^/[a-z]*+x", true, 0, "a possessive repeat", 3},
      {"^/(?>.*?x)(?>[a-z]*)", true, 0, "a greedy repeat without bound inside a lookaround", 2},
      {"(?=[^x]{0,3}x)a", true, 0, "", 5},
      {"^/(a)\\1", true, 1, "a back-reference", 2},
      {"\\Ga", true, 0, "\\G would match elsewhere", 1},
      // PCRE2 refuses these, or the reader does not follow them.
      {"a(*ACCEPT)", false, 0, "", 0},
      {"(?x) a", false, 0, "", 0},
      {"(?<d>a)|(?<d>b)", false, 0, "", 0},
      {"^/\\b?a", false, 0, "", 0},
      {"a{1}{1}", false, 0, "", 0},
      {"(?=(a))", false, 0, "", 0},
      {"a)|(b", false, 0, "", 0},
      {"(?R)", false, 0, "", 0},
      // PCRE2 takes "[:" for a POSIX class only up to the first "]": read as one class, the
      // rest of this one would close the group the panel writes around it.
      {"[[:x])|(?:(.*)|:]]", false, 0, "", 0},
      {"[[:foo:]]", false, 0, "", 0},
      {"[[.a.]]", false, 0, "", 0},
      {"[[:<:]]a", false, 0, "", 0},
      {"[:alpha:]", false, 0, "", 0},
      {"^/[[:alnum:]][[:^digit:]]x", true, 0, "", 18},
      // Nor does "\E" before the first member end a class at the "]" after it.
      {"[\\E][])|(?:(.*)|]", false, 0, "", 0},
      {nested249.c_str(), true, 249, "a pattern holds at most 32 groups", 1},
      {nested32.c_str(), true, 32, "", 1},
      {nested33.c_str(), true, 33, "a pattern holds at most 32 groups", 1},
      {nested250.c_str(), false, 0, "", 0},
      {"[^\\Q\\E]]x", true, 0, "", 16},
      // A quantifier after what PCRE2 passes over repeats what stands before it ("a\E{8}"
      // is "a{8}", "\Qab\E*" is "ab*").
      {"a\\E{8000}b", false, 0, "", 0},
      {"a(?#c)*", false, 0, "", 0},
      {"\\Qab\\E*", false, 0, "", 0},
      {"\\Qa\\E*x", true, 0, "", 2},
      // "(?U)" swaps greedy and lazy; "(?^)" keeps it.
      {"(?U)(?=[a-z]*?)x", true, 0, "a greedy repeat without bound inside a lookaround", 1},
      {"(?U)(?^)(?=[a-z]*?)x", true, 0, "a greedy repeat without bound inside a lookaround", 1},
      {"(?U)(?=[a-z]*)x", true, 0, "", 1},
      // Unicode properties test a byte at many times a plain class's cost (a class of 64: 250
      // ns), a greedy run in one step: not allowed, in a class or alone; \X likewise.
      {"^/[^\\pN]*$", true, 0, "a Unicode property", 2},
      {"^/\\p{L}x", true, 0, "a Unicode property", 3 + 7 * 2},
      {"^/\\X*$", true, 0, "a Unicode property", 2},
      {"^/[^\\d\\s]*$", true, 0, "", 2},
      // A class of up to 64 members; one more is refused.
      {class64.c_str(), true, 0, "", 2},
      {class65.c_str(), true, 0, "a class holds at most 64", 2},
      // A counted group's optional turns slow every step, 12 units each, summed along nesting;
      // its fixed turns do not.
      {"^/(a+?){0,1000}b{0,8}$", true, 1, "", 12 * 1000 + 2},
      {"^/(a+?){0,16}b{0,8}$", true, 1, "", 12 * 16 + 2},
      {"^/(?:(a){0,16}){0,16}$", true, 1, "", 12 * 32 + 1},
      {"^/(?:a|(b){0,4}){2,10}$", true, 1, "", 12 * 12 + 3},
      {"^/(a+?){16}$", true, 1, "", 1 + 15},
      {"^/(?:[^/]*/){1,50}z", true, 0, "", 12 * 49 + 1 + 16 + 2 + 1},
      // A word boundary looks at the bytes on both sides, 24 units; in a class "\b" is a
      // backspace, one byte.
      {"^/(?:\\b\\b.|\\B.)*z", true, 0, "", 24 * 2 + 1},
      {"^/(a\\b)x", true, 1, "", 1 + 24},
      {"^/[\\b]x", true, 0, "", 3},
      // Written out a copy a turn, a pattern PCRE2 would not compile (nginx would not load it).
      {"^/(?:(?:(?:(?:a){0,9}){0,9}){0,9}){0,9}z", true, 0, "its counted groups written out", 12 * 36 + 2},
      {"^/(?:(?:(?:a){0,9}){0,9}){0,9}z", true, 0, "", 12 * 27 + 2},
  };
  for (const auto& row : rows) {
    const auto read = readWholePattern(row.pattern);
    ASSERT_EQ(read.has_value(), row.readable) << row.pattern;
    if (!read) continue;
    EXPECT_EQ(read->groups, row.groups) << row.pattern;
    EXPECT_TRUE(read->unseen.starts_with(row.unseen)) << row.pattern << ": " << read->unseen;
    EXPECT_EQ(read->unseen.empty(), std::string(row.unseen).empty()) << row.pattern;
    EXPECT_EQ(read->work, row.work) << row.pattern;
  }
}

}  // namespace
}  // namespace hd::nginx

// What a pattern's groups can hold as far as path segments go: a "/", and a first or last run
// that is "", "." or "..", for URIs of clients and of the site's own backend; and the most
// bytes each group can take.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "nginx/capture_shape.hpp"

namespace hd::nginx {
namespace {

TEST(CaptureShape, GroupsHoldWhatThePatternLetsThem) {
  const CaptureShape dotDot{false, DotRun::Two, DotRun::Two, false};
  const CaptureShape dot{false, DotRun::One, DotRun::One, false};
  const CaptureShape empty{};
  const CaptureShape slashed{true, DotRun::Safe, DotRun::Safe, false};
  const CaptureShape query{false, DotRun::Safe, DotRun::Safe, true};
  struct Row {
    const char* pattern;
    int group;
    PathReading reading;
    URISource source;
    CaptureShape shape;
    bool held;
  };
  using R = PathReading;
  using S = URISource;
  const Row rows[] = {
      // A whole segment holds ".." in a URI the backend chose, never in a client's.
      {"^/q/([^/]+)\\z", 1, R::File, S::ClientOrBackend, dotDot, true},
      {"^/q/([^/]+)\\z", 1, R::File, S::ClientOnly, dotDot, false},
      {"^/q/([^/]+)\\z", 1, R::File, S::ClientOrBackend, slashed, false},
      // Control: letters only never make a dot segment.
      {"^/q/([a-z]+)\\z", 1, R::File, S::ClientOrBackend, dotDot, false},
      {"^/q/([a-z]+)\\z", 1, R::File, S::ClientOrBackend, dot, false},
      {"^/(\\.)x", 1, R::File, S::ClientOrBackend, dot, true},
      {"^/(\\.)x", 1, R::File, S::ClientOrBackend, dotDot, false},
      {"^/(.*)$", 1, R::File, S::ClientOnly, slashed, true},
      // A "?" ends an internal URI split at it; in a file name it is a character.
      {"^/([^/]+)\\z", 1, R::SplitAtQuery, S::ClientOnly, query, true},
      {"^/([^/]+)\\z", 1, R::File, S::ClientOnly, query, false},
      // An optional group left unset, and a group beyond the pattern's, are "".
      {"^/(a)?b", 1, R::File, S::ClientOnly, empty, true},
      {"^/(a)b", 5, R::File, S::ClientOnly, empty, true},
      {"^/(a)b", 1, R::File, S::ClientOnly, empty, false},
  };
  for (const auto& row : rows) {
    const PatternCaptures captures(row.pattern, row.source);
    ASSERT_TRUE(captures.readable()) << row.pattern;
    EXPECT_EQ(captures.shapes(row.group, row.reading).contains(row.shape), row.held)
        << row.pattern << " group " << row.group;
  }
  // A pattern the reader does not follow gives every shape.
  const PatternCaptures unread("(?R)");
  EXPECT_FALSE(unread.readable());
  EXPECT_EQ(unread.shapes(1, R::File), anyCaptureShape(R::File));
}

TEST(CaptureShape, RunsJoinAndGroupsHaveTheirMostBytes) {
  struct Join {
    DotRun a, b, joined;
  };
  const Join joins[] = {{DotRun::Empty, DotRun::One, DotRun::One},
                        {DotRun::One, DotRun::One, DotRun::Two},
                        {DotRun::Two, DotRun::One, DotRun::Safe},
                        {DotRun::Safe, DotRun::Empty, DotRun::Safe}};
  for (const auto& j : joins) EXPECT_EQ(joinRuns(j.a, j.b), j.joined);

  constexpr double kAny = std::numeric_limits<double>::infinity();
  struct Row {
    const char* pattern;
    std::vector<double> most;
    int nesting;
  };
  const Row rows[] = {
      {"^/(a{1,5})(b+)", {5, kAny}, 1},
      {"^/((a)(bc))", {3, 1, 2}, 2},
      {"^/x", {}, 0},
  };
  for (const auto& row : rows) {
    const auto bytes = patternGroupBytes(row.pattern);
    EXPECT_EQ(bytes.most, row.most) << row.pattern;
    EXPECT_EQ(bytes.nesting, row.nesting) << row.pattern;
  }
}

}  // namespace
}  // namespace hd::nginx

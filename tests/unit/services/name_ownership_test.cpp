/*
 * Checks two helpers on tables of literal cases: one lists a domain name followed by its parents,
 * the other takes the bare host out of a URL, and both give lower case without a final dot.
 */
#include <gtest/gtest.h>

#include "services/name_ownership.hpp"

namespace hd::services {
namespace {

TEST(NameOwnership, NameAndParents) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Each parent is what follows the next dot, so "a..b" gives ".b" and then "b". Outer blanks and
  // the final dot go first, which leaves no name at all of ".".
  const Case cases[] = {
      {"WWW.Shop.Example.", {"www.shop.example", "shop.example", "example"}},
      {" victim.example ", {"victim.example", "example"}},
      {"example", {"example"}},
      {".", {}},
      {"", {}},
      {"a..b", {"a..b", ".b", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nameAndParents(c.in), c.want) << '"' << c.in << '"';
}

TEST(NameOwnership, HostOfURL) {
  // The scheme may be missing; user info, port, path, fragment and the brackets of an IPv6 literal
  // are all dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"https://Panel.Example.com:8443/path?q=1", "panel.example.com"},
      {"http://localhost:3000", "localhost"},
      {"https://user:pw@panel.example.com./", "panel.example.com"},
      {"panel.example.com", "panel.example.com"},
      {"https://[2001:db8::1]:8443/", "2001:db8::1"},
      {"https://panel.example.com#x", "panel.example.com"},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(hostOfURL(url), host) << url;
}

}  // namespace
}  // namespace hd::services

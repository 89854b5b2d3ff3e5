#include <gtest/gtest.h>

#include "services/name_ownership.hpp"

namespace hd::services {
namespace {

TEST(NameOwnership, NameAndParents) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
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

}  // namespace
}  // namespace hd::services

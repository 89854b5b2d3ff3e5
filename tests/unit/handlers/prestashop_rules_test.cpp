// The PrestaShop routes' rules that need no request: shop addresses and directories,
// module names, "ps_path" safety and the status route's site id.
#include <gtest/gtest.h>

#include "handlers/prestashop/prestashop.hpp"

namespace hd::handlers {
namespace {

TEST(PrestaShopRules, ShopAddressAndDirectory) {
  struct Row {
    std::string_view psPath, url, dir;
  };
  const Row rows[] = {
      {"", "https://shop.example", "/var/www/customers/web1/public/"},
      {"/", "https://shop.example", "/var/www/customers/web1/public/"},
      {"shop/", "https://shop.example/shop", "/var/www/customers/web1/public/shop"},
      {"/shop", "https://shop.example/shop", "/var/www/customers/web1/public/shop"},
      {"/shop/", "https://shop.example/shop", "/var/www/customers/web1/public/shop"},
      {"//a/b//", "https://shop.example/a/b", "/var/www/customers/web1/public/a/b"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(psShopURL("shop.example", r.psPath), r.url) << r.psPath;
    EXPECT_EQ(psShopDirectory("/var/www/customers/web1/public/", r.psPath), r.dir) << r.psPath;
  }
}

TEST(PrestaShopRules, ModuleNames) {
  struct Row {
    std::string_view name;
    bool valid;
  };
  const Row rows[] = {{"ps_checkout", true}, {"my-module_2", true}, {"A", false},       {"", false},
                      {"-rf", false},
                      {"my module", false},  {"a;b", false},        {"a/b", false},     {"modül", false},
                      {"ü", false},          {"a.b", false},        {"a\nb", false},    {"$(id)", false}};
  for (const auto& r : rows) EXPECT_EQ(isValidPSModuleName(r.name), r.valid) << r.name;
}

TEST(PrestaShopRules, PSPathSafety) {
  for (std::string_view ok : {"", "/", "shop", "/shop/", "a..b", "shop/v1.2"}) EXPECT_TRUE(isSafePSPath(ok)) << ok;
  using namespace std::string_view_literals;
  for (std::string_view bad : {".."sv, "../x"sv, "/shop/../../etc"sv, "shop/.."sv, "..shop"sv, "-x"sv, "a\0b"sv,
                               "a\tb"sv, "a\x7f"sv, "a b"sv})
    EXPECT_FALSE(isSafePSPath(bad)) << bad;
  EXPECT_TRUE(psSamePlace("", "/"));
  EXPECT_TRUE(psSamePlace("/shop/", "shop"));
  EXPECT_FALSE(psSamePlace("shop", "shop2"));
}

TEST(PrestaShopRules, StatusSiteID) {
  struct Row {
    std::string_view raw;
    std::optional<std::uint64_t> id;
  };
  const Row rows[] = {{"7", 7},           {"  42", 42},      {"12abc", 12},  {"0", 0},
                      {"abc", std::nullopt}, {"-3", std::nullopt}, {"+3", std::nullopt},
                      {" ", std::nullopt},   {"18446744073709551615", UINT64_MAX},
                      {"18446744073709551616", std::nullopt}};
  for (const auto& r : rows) EXPECT_EQ(parsePSStatusSiteID(r.raw), r.id) << r.raw;
}

}  // namespace
}  // namespace hd::handlers

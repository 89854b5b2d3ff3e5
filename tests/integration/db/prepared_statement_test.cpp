// Record reads by key or by a condition written in code are prepared once per connection;
// lists stay unprepared, the number per connection is bounded, and a prepared read answers
// as an unprepared one does, failures included.
#include <gtest/gtest.h>

#include <string>

#include "core/request_scope.hpp"
#include "models/panel.hpp"
#include "support/db_fixture.hpp"

namespace hd::test {
namespace {

class PreparedStatements : public DBTest {
 protected:
  // Statements prepared on the connection this thread's request scope holds.
  std::int64_t preparedCount(const std::string& like = "%") {
    auto r = db().query("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE $1", {like});
    EXPECT_TRUE(r) << r.error().msg;
    return r ? (*r)[0][0].as<std::int64_t>() : -1;
  }
  std::uint64_t addSetting(const std::string& key, const std::string& value) {
    models::PanelSetting s;
    s.Key = key;
    s.Value = value;
    EXPECT_TRUE(db().insert(s));
    return s.ID;
  }
};

TEST_F(PreparedStatements, AFrequentReadIsPreparedOnceAndAnswersAsBefore) {
  auto id = addSetting("prep_a", "one");
  RequestScope scope;  // one connection for every statement below
  for (int i = 0; i < 3; ++i) {
    auto byID = db().find<models::PanelSetting>(id);
    ASSERT_TRUE(byID) << byID.error().msg;
    EXPECT_EQ(byID->Value, "one");
    auto byKey = db().first<models::PanelSetting>(db::where("key = $1", "prep_a"));
    ASSERT_TRUE(byKey);
    EXPECT_EQ(byKey->ID, id);
    auto missing = db().find<models::PanelSetting>(id + 1000);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(db::kNotFound));
    ASSERT_TRUE(db().list<models::PanelSetting>(db::where("key LIKE $1", "prep_%")));
  }
  EXPECT_EQ(preparedCount("%panel_settings%"), 2);  // by id and by key; the list is not
}

TEST_F(PreparedStatements, PreparedStatementsPerConnectionAreBounded) {
  addSetting("prep_b", "two");
  RequestScope scope;
  for (int i = 0; i < 200; ++i) {
    auto r = db().first<models::PanelSetting>(db::where(fmt::format("key = $1 AND {} >= 0", i), "prep_b"));
    ASSERT_TRUE(r) << i << ": " << r.error().msg;
    EXPECT_EQ(r->Value, "two");
  }
  EXPECT_LE(preparedCount(), 128);
  EXPECT_GE(preparedCount(), 100);
}

TEST_F(PreparedStatements, AReadOfAVanishedTableFailsAsUnpreparedAndRecovers) {
  addSetting("prep_c", "three");
  RequestScope scope;
  auto read = [&] { return db().first<models::PanelSetting>(db::where("key = $1", "prep_c")); };
  ASSERT_TRUE(read());
  ASSERT_TRUE(db().exec("ALTER TABLE panel_settings RENAME TO panel_settings_gone"));
  auto gone = read();
  ASSERT_TRUE(db().exec("ALTER TABLE panel_settings_gone RENAME TO panel_settings"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().msg, "ERROR: relation \"panel_settings\" does not exist (SQLSTATE 42P01)");
  auto back = read();
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(back->Value, "three");
}

}  // namespace
}  // namespace hd::test

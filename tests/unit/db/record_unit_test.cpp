// Pure parts of the data layer: RFC 3339 text, the JSON form's number and null rules,
// default comparison with the catalogue, and the schema planner on a synthetic catalogue.
#include <limits>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json_text.hpp"
#include "core/rfc3339.hpp"
#include "db/record.hpp"
#include "db/schema.hpp"
#include "models/domains.hpp"
#include "models/migrate.hpp"
#include "models/panel.hpp"

namespace hd {
namespace {

using namespace std::chrono;
namespace json = boost::json;

// The formatter drops trailing zeros of the fraction: 120 ms prints as ".12", 1 ns needs all nine
// digits, and a whole second prints no point at all. A default TimePoint has to print as year 1,
// not 1970. The 1969 row has a negative count with a fraction, -3599.000001 s from the epoch, so
// the split into seconds must round down to -3600 (23:00:00); rounding toward zero would give
// 23:00:01.
TEST(Rfc3339Time, FormatsUTCWithTrimmedFractions) {
  auto base = sys_days{year{2024} / 5 / 6} + hours{7} + minutes{8} + seconds{9};
  struct Case {
    TimePoint t;
    const char* want;
  };
  Case cases[] = {
      {TimePoint{}, "0001-01-01T00:00:00Z"},
      {base, "2024-05-06T07:08:09Z"},
      {base + milliseconds{120}, "2024-05-06T07:08:09.12Z"},
      {base + nanoseconds{1}, "2024-05-06T07:08:09.000000001Z"},
      {sys_days{year{1969} / 12 / 31} + hours{23} + microseconds{999999}, "1969-12-31T23:00:00.999999Z"},
      {sys_days{year{2099} / 10 / 30} + hours{23} + minutes{59} + seconds{59}, "2099-10-30T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339UTC(c.t), c.want);
}

// Both separators, "T" and a space, are taken, and so is an offset without minutes as in "+00". An
// offset is subtracted: 05:34:05+02:30 is 03:04:05 UTC. A tenth fraction digit is accepted and has
// no effect. Text without a zone, with month 13, with anything after the zone, or empty is refused
// rather than repaired.
TEST(Rfc3339Time, ParsesWireAndDatabaseForms) {
  auto base = sys_days{year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  struct Case {
    const char* text;
    std::optional<TimePoint> want;  // nullopt: refused
  };
  Case cases[] = {
      {"2024-01-02T03:04:05Z", base},
      {"2024-01-02 03:04:05.123456+00", base + microseconds{123456}},
      {"2024-01-02T05:34:05+02:30", base},
      {"2024-01-02T03:04:05.1234567891Z", base + nanoseconds{123456789}},
      {"0001-01-01 00:00:00+00", TimePoint{}},
      {"2024-01-02T03:04:05", std::nullopt},
      {"2024-13-02T03:04:05Z", std::nullopt},
      {"2024-01-02T03:04:05Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseRFC3339(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // Has to be an ASSERT: the next line dereferences the result, which holds no value after a
      // failed parse.
      ASSERT_TRUE(got) << c.text << ": " << got.error().msg;
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// Uses one record with plain fields and one with an optional field, because a null in a request
// and an unset value in an answer concern the optional one differently.
TEST(RecordJSON, NumbersAndNullsInRequestsAndAnswers) {
  models::DomainSpamSettings s;
  s.GreylistThreshold = 4.5;
  auto out = db::toJSON(s);
  // as_double() throws unless the value is held as a double, so this also proves that the whole
  // number 15 is not turned into a JSON integer on the way out.
  EXPECT_EQ(out["reject_threshold"].as_double(), 15);
  EXPECT_EQ(out["greylist_threshold"].as_double(), 4.5);
  EXPECT_EQ(out["domain_name"].as_string(), "");  // sent though not stored

  // One request covers three rules: the integer 9 binds to a floating-point field, null is
  // accepted for a field that is not optional, and a key matches whatever its case.
  ASSERT_TRUE(db::bindJSON(s, json::parse(R"({"reject_threshold": 9, "whitelist_senders": null, "DOMAIN_NAME": "x"})")));
  EXPECT_EQ(s.RejectThreshold, 9);
  EXPECT_EQ(s.DomainName, "x");

  models::ImportSessionItem item;
  // Set first, so that the null in the next step has something to clear.
  item.PanelID = 5;
  ASSERT_TRUE(db::bindJSON(item, json::parse(R"({"panel_id": null})")));  // null clears an optional
  EXPECT_FALSE(item.PanelID);
  // An empty optional drops its key from the answer altogether instead of being sent as null.
  EXPECT_FALSE(db::toJSON(item).contains("panel_id"));
  // A negative number is refused for this id, and in the next check so is any document whose top
  // level is an array.
  EXPECT_FALSE(db::bindJSON(item, json::parse(R"({"session_id": -1})")));
  EXPECT_FALSE(db::bindJSON(item, json::parse("[1]")));
}

// Long lists are written as text without the tree: the bytes must be the tree's.
TEST(RecordJSON, TextIsTheTreesText) {
  // The 120 ms bring a fraction into both writers' timestamps, so trimmed zeros are compared as
  // well.
  const auto t0 = sys_days{2026y / 3 / 4} + 5h + 6min + 7s + 120ms;
  models::ImportSession bare;  // zero values, no items: the relation is left out
  models::ImportSession full;
  full.ID = 7;
  full.Type = "plesk_ssh";
  // Each hex escape runs until a character that is not a hex digit. Here a backslash or the
  // closing quote ends it; a letter from a to f placed directly behind one would be swallowed.
  full.SourceHost = "h\"ost\\\n\x01\xff\xc3\xa9";  // escapes, a bad byte, UTF-8 kept
  full.CredentialsEnc = "sealed";                  // hidden
  full.DefaultPackageID = 0;                       // present though zero
  full.TotalSites = -3;
  full.CreatedAt = t0;
  // Only the middle item fills its optional and omit-when-empty fields, so the list holds both
  // shapes and the commas around left-out keys are exercised.
  for (int i = 0; i < 3; ++i) {
    models::ImportSessionItem it;
    it.ID = static_cast<std::uint64_t>(i + 1);
    it.SourceName = "a" + std::to_string(i);
    if (i == 1) {
      it.ErrorMessage = "failed";  // omitted when empty
      // The largest 64-bit unsigned value: a writer that went through a signed integer or a double
      // would print something else.
      it.PanelID = 18446744073709551615ULL;
      it.LastSyncAt = t0;
    }
    full.Items.push_back(it);
  }
  models::DomainSpamSettings spam;
  spam.RejectThreshold = 12.5;
  // JSON has no number for infinity, so whatever the tree's writer puts there, the direct writer
  // must put too. The 1e-7 below does the same for very small numbers and their exponent form.
  spam.GreylistThreshold = std::numeric_limits<double>::infinity();
  spam.AddHeaderThreshold = 1e-7;
  spam.UpstreamAntispam = true;

  // Generic, so the same helper serves single records and vectors of them. appendJSON adds to the
  // string it is given, hence the fresh one for each call.
  auto text = [](const auto& rec) {
    std::string out;
    db::appendJSON(out, rec);
    return out;
  };
  EXPECT_EQ(text(bare), hd::json::toJSON(db::toJSON(bare)));
  EXPECT_EQ(text(full), hd::json::toJSON(db::toJSON(full)));
  EXPECT_EQ(text(spam), hd::json::toJSON(db::toJSON(spam)));
  EXPECT_EQ(text(full.Items), hd::json::toJSON(db::toJSON(full.Items)));
  // Checked against a literal: an empty list is "[]", not null and not empty text.
  EXPECT_EQ(text(std::vector<models::ImportSessionItem>{}), "[]");
  // Checked on its own, since the comparisons above would still pass if both writers leaked the
  // hidden field.
  EXPECT_EQ(text(full).find("sealed"), std::string::npos);
}

// The catalogue spells a default with casts and its own number format, so equality is by meaning:
// 'customer'::text equals a declared customer, and 15.0 or '15'::numeric equals 15. A declared
// default that the catalogue lacks counts as different. A generated id's nextval counts as the
// same.
TEST(SchemaPlan, DefaultsCompareAsTheCatalogueWritesThem) {
  // Returns a copy of the definition from the real models, so the cases follow what the models
  // declare. The column must exist in the table, as its position is used directly as an index; an
  // unknown table throws.
  auto col = [](const char* table, const char* column) {
    for (const auto* t : models::AllTables())
      if (t->name == table) return t->columns[static_cast<std::size_t>(t->findColumn(column))];
    throw std::runtime_error("no such column");
  };
  struct Case {
    db::ColumnDef c;
    // nullopt means that the column has no default in the database.
    std::optional<std::string> catalogue;
    bool same;
  };
  Case cases[] = {
      {col("users", "role"), "'customer'::text", true},
      {col("users", "role"), "'admin'::text", false},
      {col("users", "role"), std::nullopt, false},
      {col("users", "language"), "'de'::character varying", true},
      {col("users", "active"), "true", true},
      {col("users", "active"), "false", false},
      {col("domain_spam_settings", "reject_threshold"), "15.0", true},
      {col("domain_spam_settings", "reject_threshold"), "'15'::numeric", true},
      {col("packages", "extension_permissions"), "'{}'::jsonb", true},
      {col("servers", "panel_url"), "''::text", true},
      {col("users", "email"), "'anything'::text", true},  // nothing declared: left alone
      {col("users", "id"), "nextval('users_id_seq'::regclass)", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::sameDefault(c.c, c.catalogue), c.same) << c.c.column << " vs " << c.catalogue.value_or("NULL");
}

TEST(SchemaPlan, PlansOnlyWhatATableLacks) {
  const auto& t = models::ExtensionSetting::table();
  // Builds the catalogue of a database that already agrees with the model. Columns are given no
  // default, and indexes are known by name alone. A new one is built on each call, so a case can
  // damage its copy freely.
  auto matching = [&] {
    db::Catalog cat;
    for (int i : t.storedColumns) {
      const auto& c = t.columns[static_cast<std::size_t>(i)];
      cat.tables[t.name][c.column] = db::CatalogColumn{c.ddlType, std::nullopt, c.notNull};
    }
    for (const auto& ix : t.indexes) cat.indexes.insert(ix.name);
    return cat;
  };
  EXPECT_TRUE(db::planTable(t, matching()).empty());
  // With nothing in the catalogue the plan has to be exactly the creation statements, in the same
  // order.
  EXPECT_EQ(db::planTable(t, db::Catalog{}), db::createStatements(t));

  struct Case {
    std::string name;
    std::function<void(db::Catalog&)> change;
    std::vector<std::string> want;
  };
  // A missing NOT NULL column takes two statements in this order: the temporary default gives
  // existing rows a value, without which PostgreSQL refuses the column on a table with rows, and
  // dropping it then leaves the column as the model has it. The last case shows that an unknown
  // column is never dropped or loosened, even if it is NOT NULL.
  std::vector<Case> cases = {
      {"missing nullable column", [](db::Catalog& c) { c.tables["extension_settings"].erase("value"); },
       {R"(ALTER TABLE "extension_settings" ADD COLUMN "value" text)"}},
      {"missing not-null column without default",
       [](db::Catalog& c) { c.tables["extension_settings"].erase("key"); },
       {R"(ALTER TABLE "extension_settings" ADD COLUMN "key" text NOT NULL DEFAULT '')",
        R"(ALTER TABLE "extension_settings" ALTER COLUMN "key" DROP DEFAULT)"}},
      {"other type", [](db::Catalog& c) { c.tables["extension_settings"]["value"].type = "character varying(10)"; },
       {R"(ALTER TABLE "extension_settings" ALTER COLUMN "value" TYPE text USING "value"::text)"}},
      {"NOT NULL the model does not have", [](db::Catalog& c) { c.tables["extension_settings"]["value"].notNull = true; },
       {R"(ALTER TABLE "extension_settings" ALTER COLUMN "value" DROP NOT NULL)"}},
      {"missing composite index", [](db::Catalog& c) { c.indexes.erase("idx_ext_key"); },
       {R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_ext_key" ON "extension_settings" ("extension_id","key"))"}},
      {"an extra column is kept", [](db::Catalog& c) { c.tables["extension_settings"]["legacy"] = {"text", {}, true}; },
       {}},
  };
  // Each case starts from an agreeing catalogue and makes one change, so every statement in the
  // plan comes from that change. The whole list is compared, order included.
  for (auto& c : cases) {
    auto cat = matching();
    c.change(cat);
    EXPECT_EQ(db::planTable(t, cat), c.want) << c.name;
  }
}

}  // namespace
}  // namespace hd

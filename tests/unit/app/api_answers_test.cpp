// The API description's answers: every JSON success answer says what "data" holds, and the
// refusals callers must tell apart are described on their own routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "handlers/common/validators.hpp"
#include "handlers/swagger/swagger.hpp"

namespace hd {
namespace {

// Fixture for the tests below: the parsed API description and the helpers that look things up in
// it. operation and envelopeData answer an undefined node for what the description lacks, so a
// caller tests the result once instead of checking each step on the way.
class APIAnswers : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite, so the large document is parsed
  // a single time and shared through the static doc.
  static void SetUpTestSuite() { doc = YAML::Load(std::string(embedded::kOpenAPIDocument)); }
  static YAML::Node doc;

  // A "$ref" followed to its definition (schemas or responses), at most a few steps deep.
  static YAML::Node deref(YAML::Node n) {
    // The bound of 8 ends the loop when definitions refer to each other in a circle; a node that
    // is still a reference after that is returned as it is. IsMap comes first because yaml-cpp
    // throws when a scalar is subscripted with a key.
    for (int i = 0; i < 8 && n.IsMap() && n["$ref"]; ++i) {
      auto ref = n["$ref"].as<std::string>();
      auto slash = ref.rfind('/');
      // Finds the slash before the kind by searching backwards from just before the last one. For
      // "#/components/schemas/ApiResponse" slash is 20 and kindEnd is 12, so kind is the 7
      // characters "schemas" and name is "ApiResponse".
      auto kindEnd = ref.rfind('/', slash - 1);
      auto kind = ref.substr(kindEnd + 1, slash - kindEnd - 1), name = ref.substr(slash + 1);
      // The last two segments of the reference pick the definition, always under "components" of
      // the loaded document. A name that is not there gives an undefined node, which ends the loop
      // because it is no map.
      n = doc["components"][kind][name];
    }
    return n;
  }

  // Compares the text of the reference itself, so it has to be asked before deref, which swaps the
  // reference for its definition. Both describes and envelopeData keep that order.
  static bool isBareEnvelope(const YAML::Node& n) {
    return n.IsMap() && n["$ref"] && n["$ref"].as<std::string>() == "#/components/schemas/ApiResponse";
  }

  // Whether a schema tells the caller what the value is: a definition with keys, an object
  // with its properties (or a map of a described value, or free-form keys said in words), an
  // array of a described item, a scalar, or null only.
  static bool describes(YAML::Node n) {
    // The envelope is refused before the reference is followed: once resolved it would look like
    // any other object with properties and could pass.
    if (!n.IsMap() || isBareEnvelope(n)) return false;
    n = deref(n);
    // Asked again after deref, since a reference to a definition that does not exist comes back
    // undefined.
    if (!n.IsMap()) return false;
    // The null-only form: nullable, with an enum whose single value is null. It has to be tested
    // before the object branch, because {type: object, nullable: true, enum: [null]} has no
    // properties and would be refused there.
    if (n["nullable"] && n["nullable"].as<bool>() && n["enum"] && n["enum"].IsSequence() && n["enum"].size() == 1 &&
        n["enum"][0].IsNull())
      return true;
    // One part that describes something is enough. With allOf of the bare envelope and an object
    // with properties, the first part fails, the second passes and the whole counts as described.
    for (const char* k : {"allOf", "oneOf", "anyOf"})
      if (n[k] && n[k].IsSequence()) {
        for (const auto& part : n[k])
          if (describes(part)) return true;
        // A composed schema is judged by its parts alone: when none of them describes anything, a
        // "type" written beside the list does not save it.
        return false;
      }
    // A missing type becomes an empty string, so a schema with just "properties" still reaches the
    // object branch, and {} falls through to the last line and fails.
    auto type = n["type"] ? n["type"].as<std::string>() : std::string();
    // An array is as good as its items: {type: array, items: {type: string}} passes, while items:
    // {} recurses into an empty map and fails.
    if (type == "array") return n["items"] && describes(n["items"]);
    if (type == "object" || n["properties"]) {
      if (n["properties"] && n["properties"].IsMap() && n["properties"].size() > 0) return true;
      // additionalProperties may be a schema or a plain true. A schema describes the map's values
      // and is judged like any other.
      auto extra = n["additionalProperties"];
      if (extra && extra.IsMap()) return describes(extra);
      // Free-form keys pass when the object carries a description in words as well. The value is
      // compared as the text written in the file, so false, or leaving additionalProperties out,
      // fails even with a description.
      return extra && extra.IsScalar() && extra.as<std::string>() == "true" && n["description"];
    }
    // What is left must be a scalar type; an absent or unknown type is not a description.
    return type == "string" || type == "integer" || type == "number" || type == "boolean";
  }

  // The schema of "data" inside an answer's envelope, or an undefined node.
  static YAML::Node envelopeData(YAML::Node schema) {
    // The general envelope says nothing particular about "data", so its own definition is not
    // searched. Inside an allOf this skips the envelope part and lets the search go on to the part
    // that defines "data" for this answer.
    if (isBareEnvelope(schema)) return YAML::Node(YAML::NodeType::Undefined);
    schema = deref(schema);
    if (!schema.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    // A schema's own "data" property wins over one found in its allOf parts.
    if (schema["properties"] && schema["properties"]["data"]) return schema["properties"]["data"];
    // The parts are searched in the order written, each with its own nested allOf, and the first
    // defined "data" is taken. For allOf: [ApiResponse, {properties: {data: X}}] the first part
    // gives undefined and the second gives X.
    if (schema["allOf"])
      for (const auto& part : schema["allOf"])
        if (auto d = envelopeData(part); d.IsDefined()) return d;
    return YAML::Node(YAML::NodeType::Undefined);
  }

  // The operation of a method and path, or an undefined node.
  static YAML::Node operation(const std::string& method, const std::string& path) {
    // A path the document lacks and a method the path lacks both end in an undefined node. The
    // method is a key of the document and so must be in lower case, and the path must use the
    // document's own parameter names.
    auto item = doc["paths"][path];
    return item.IsMap() ? item[method] : YAML::Node(YAML::NodeType::Undefined);
  }
};

YAML::Node APIAnswers::doc;

// Walks each path, operation and 2xx answer of the document, then turns the same check on small
// schemas with known verdicts.
TEST_F(APIAnswers, EverySuccessAnswerDescribesItsData) {
  std::size_t answers = 0;
  for (const auto& path : doc["paths"]) {
    for (const auto& op : path.second) {
      const auto method = op.first.as<std::string>();
      // A path's map can hold keys that are not operations, such as a "parameters" list shared by
      // its methods; those have no "responses" to walk.
      if (method != "get" && method != "post" && method != "put" && method != "patch" && method != "delete") continue;
      for (const auto& r : op.second["responses"]) {
        // The status is a text key, so its first character selects the success answers; errors and
        // "default" are passed over.
        if (r.first.as<std::string>()[0] != '2') continue;
        // The answer may itself be a reference to a shared response, so it is resolved before its
        // content is read.
        auto json = deref(r.second)["content"]["application/json"];
        if (!json) continue;  // files, images and redirects carry no envelope
        ++answers;
        auto data = envelopeData(json["schema"]);
        // EXPECT rather than ASSERT, so one run names every answer that falls short.
        EXPECT_TRUE(data.IsDefined() && describes(data))
            << method << " " << path.first.as<std::string>() << " " << r.first.as<std::string>()
            << ": the answer does not say what \"data\" holds (or that it is null)";
      }
    }
  }
  // Without this the test would pass on a document where the loops found no JSON answer at all.
  EXPECT_GT(answers, 0u);

  // The check itself: a bare envelope, an empty object and an array of anything fail.
  for (const char* bad : {R"({$ref: "#/components/schemas/ApiResponse"})", "{type: object}", "{type: array, items: {}}",
                          "{}"})
    EXPECT_FALSE(describes(YAML::Load(bad))) << bad;
  // The counterpart, so that a check refusing everything fails too. The first schema is loaded on
  // its own, yet its reference resolves because deref looks names up in the shared document.
  for (const char* good : {R"({$ref: "#/components/schemas/PaginatedData"})", "{type: array, items: {type: string}}",
                           "{type: object, nullable: true, enum: [null]}", "{type: object, properties: {id: {type: integer}}}"})
    EXPECT_TRUE(describes(YAML::Load(good))) << good;
}

// Answers whose meaning a caller must tell apart, each on its own route: the route's answer
// with that status names the text.
TEST_F(APIAnswers, RefusalsAreDescribedOnTheirRoutes) {
  // One expectation: the answer with this status on this route contains this text in its
  // description.
  struct Case {
    const char* method;
    const char* path;
    const char* status;
    const char* text;
  };
  // Rows may share a route and a status. Each text is then looked for separately, and the single
  // description of that answer has to contain all of them. Words in angle brackets, as in
  // "<path>", are matched literally.
  const Case cases[] = {
      {"post", "/backup/schedules/{id}/restore", "400", "invalid snapshot_id"},
      {"get", "/admin/backup/schedules/{id}/browse/{snapshot_id}", "400", "invalid snapshot_id"},
      {"post", "/wordpress/{id}/db-import", "400", "invalid path"},
      {"post", "/joomla/{id}/db-import", "400", "invalid path"},
      {"post", "/wordpress", "400", "unknown database"},
      {"post", "/admin/wordpress", "400", "unknown database"},
      {"post", "/wordpress/{id}/wp-cli", "400", "option not allowed"},
      {"post", "/admin/joomla/{id}/cli", "400", "option not allowed"},
      {"put", "/sites/{id}/nginx-directives", "400", "variable not allowed in a path"},
      {"put", "/sites/{id}/nginx-directives", "400", "capture may leave the site"},
      {"put", "/sites/{id}/nginx-directives", "400", "write \\z instead of $"},
      {"put", "/sites/{id}/nginx-directives", "400", "capture name not allowed"},
      {"put", "/sites/{id}/nginx-directives", "400", "file test must stay in the site"},
      {"put", "/sites/{id}/nginx-directives", "400", "path must start with \"/\""},
      {"put", "/sites/{id}/nginx-directives", "400", "directives nested too deep"},
      {"post", "/admin/import/plesk/execute", "400", "plan required"},
      {"post", "/admin/import/enhance/execute", "400", "plan required"},
      {"post", "/backup/schedules", "403", "perm_custom_backup_target"},
      {"put", "/backup/schedules/{id}", "403", "perm_custom_backup_target"},
      {"post", "/prestashop/install", "202", "queued"},
      // staging targets, consoles
      {"post", "/wordpress/{id}/clone", "409", "domain already in use"},
      {"post", "/admin/wordpress/{id}/clone", "409", "domain already in use"},
      {"post", "/joomla/{id}/clone", "409", "domain already in use"},
      {"post", "/admin/joomla/{id}/clone", "409", "domain already in use"},
      {"post", "/wordpress/{id}/wp-cli", "400", "alias not allowed"},
      {"post", "/admin/wordpress/{id}/wp-cli", "400", "invalid command"},
      {"post", "/joomla/{id}/cli", "400", "alias not allowed"},
      // names held twice or by others
      {"post", "/domain-aliases", "409", "domain already in use"},
      {"post", "/admin/domain-aliases", "409", "domain already in use"},
      {"post", "/subdomains", "409", "domain already in use"},
      {"post", "/dns/zones", "409", "domain already in use"},
      {"post", "/dns/zones", "400", "invalid zone kind"},
      {"patch", "/dns/zones/{id}/records", "400", "record name held by another owner"},
      // public suffixes, on every route that names a domain-like name
      {"post", "/domains", "400", "domain is a public suffix"},
      {"post", "/admin/domains", "400", "domain is a public suffix"},
      {"post", "/sites", "400", "domain is a public suffix"},
      {"post", "/admin/sites", "400", "domain is a public suffix"},
      {"put", "/sites/{id}", "400", "domain is a public suffix"},
      {"put", "/admin/sites/{id}", "400", "domain is a public suffix"},
      {"post", "/domain-aliases", "400", "domain is a public suffix"},
      {"post", "/admin/domain-aliases", "400", "domain is a public suffix"},
      {"post", "/subdomains", "400", "domain is a public suffix"},
      {"post", "/admin/subdomains", "400", "domain is a public suffix"},
      {"post", "/dns/zones", "400", "domain is a public suffix"},
      {"post", "/admin/dns/zones", "400", "domain is a public suffix"},
      {"post", "/wordpress/{id}/clone", "400", "domain is a public suffix"},
      {"post", "/admin/wordpress/{id}/clone", "400", "domain is a public suffix"},
      {"post", "/joomla/{id}/clone", "400", "domain is a public suffix"},
      {"post", "/admin/joomla/{id}/clone", "400", "domain is a public suffix"},
      {"post", "/admin/subscriptions", "400", "domain is a public suffix"},
      {"put", "/reseller/branding", "400", "domain is a public suffix"},
      {"post", "/admin/dns/zones/create-missing", "207", "domain is a public suffix"},
      // FTP logins, backup hosts
      {"post", "/ftp/accounts", "400", "reserved username"},
      {"post", "/admin/ftp/accounts", "409", "username already in use"},
      {"post", "/backup/schedules", "400", "invalid ftp_host"},
      {"post", "/backup/schedules/{id}/trigger", "202", "no longer points at a public address"},
      // restores stay in the customer's homes, one per account; repository fields have a syntax
      {"post", "/backup/schedules/{id}/restore", "400", "file path outside the customer's home: <path>"},
      {"post", "/backup/schedules/{id}/restore", "400", "invalid file path: <path>"},
      {"post", "/backup/schedules/{id}/restore", "409", "interrupted restore may still be running"},
      {"post", "/admin/backup/schedules/{id}/restore", "409", "restore already running"},
      {"post", "/backup/schedules", "400", "invalid s3_bucket"},
      {"put", "/admin/backup/schedules/{id}", "400", "invalid ftp_password"},
      {"post", "/admin/backup/schedules/{id}/trigger", "202", "nothing was sent to the agent"},
      {"post", "/backup/schedules/{id}/restore", "202", "s3_endpoint no longer points at a public address"},
      {"get", "/backup/schedules/{id}/browse/{snapshot_id}", "500", "s3_endpoint no longer points at a public address"},
      {"delete", "/backup/jobs", "200", "restores that may still run on the agent"},
      // database users
      {"post", "/databases/{id}/users", "400", "username must start with c"},
      {"post", "/databases/{id}/users", "400", "invalid grants"},
      {"post", "/admin/databases/{id}/users", "400", "invalid host"},
      {"put", "/databases/{id}/users/{uid}", "404", "database user not found"},
      {"delete", "/databases/{id}/users/{uid}", "404", "database user not found"},
      {"post", "/databases/{id}/users/{uid}/password", "404", "database user not found"},
      // git tokens and hosts, application ports, impersonation, numbers and subjects
      {"post", "/sites/{id}/git", "400", "invalid token"},
      {"post", "/admin/sites/{id}/git", "400", "invalid token"},
      {"post", "/sites/{id}/git/deploy", "409", "repo_url no longer points at a public address"},
      {"post", "/sites", "409", "app_port already in use"},
      {"put", "/sites/{id}", "409", "app_port already in use"},
      {"post", "/sites", "400", "invalid app_port"},
      {"post", "/admin/sites", "400", "invalid app_port"},
      {"put", "/sites/{id}", "400", "invalid php_workers"},
      {"put", "/admin/sites/{id}", "400", "invalid php_workers"},
      {"post", "/auth/return", "401", "token_invalidated"},
      {"put", "/admin/subscriptions/{id}/resource-limits", "400", "invalid tasks_max"},
      {"put", "/reseller/subscriptions/{id}/resource-limits", "400", "invalid cpu_quota_percent"},
      {"post", "/waf/exclusions/{site_id}", "400", "invalid_rule_id"},
      {"post", "/admin/waf/exclusions/{site_id}", "400", "invalid_rule_id"},
      // deploys without a known repository, installs' database users, stored site addresses
      {"post", "/sites/{id}/git/deploy", "409", "repo_url unknown"},
      {"post", "/wordpress", "400", "unknown database user"},
      {"post", "/joomla", "400", "unknown database user"},
      {"post", "/prestashop/install", "400", "unknown_database_user"},
      {"post", "/wordpress/{id}/migrate", "400", "invalid new_url"},
      {"post", "/wordpress/{id}/push-to-live", "409", "invalid production_url"},
      {"post", "/joomla/{id}/push-to-live", "409", "invalid staging_url"},
      {"post", "/admin/backup/schedules", "400", "invalid s3_endpoint"},
      {"put", "/email/mailboxes/{id}/autoresponder", "400", "invalid subject"},
      {"put", "/admin/email/mailboxes/{id}/autoresponder", "400", "invalid subject"},
      // customer text in a site's web-server configuration
      {"post", "/error-documents", "400", "invalid path"},
      {"post", "/admin/error-documents", "400", "invalid path"},
      {"post", "/protected-dirs", "400", "invalid realm"},
      {"post", "/admin/protected-dirs", "400", "invalid password"},
      {"post", "/domains", "400", "invalid redirect_url"},
      {"post", "/admin/domains", "400", "invalid redirect_type"},
      {"put", "/domains/{id}", "400", "invalid redirect_url"},
      {"put", "/admin/domains/{id}", "400", "invalid redirect_type"},
  };
  for (const auto& k : cases) {
    auto op = operation(k.method, k.path);
    // A route missing from the document ends the test here, as there are no answers to look into;
    // a missing text further down lets the loop go on to the next row.
    ASSERT_TRUE(op.IsDefined()) << k.method << " " << k.path << " is not described";
    // The answer may be written in place or refer to a shared response. If the status is not
    // described, said stays empty and the search below fails with the route and status in its
    // message.
    auto r = deref(op["responses"][k.status]);
    std::string said = r.IsMap() && r["description"] ? r["description"].as<std::string>() : std::string();
    // A substring match: the description may say more around the text, but the text itself must
    // appear with the same case and punctuation.
    EXPECT_NE(said.find(k.text), std::string::npos)
        << k.method << " " << k.path << " " << k.status << " does not name \"" << k.text << "\": " << said;
  }
}

// The staging copies' answers, both tools and both audiences, name exactly the keys the
// handlers answer (the request's keys are no part of it).
TEST_F(APIAnswers, StagingCopiesAnswerTheirFiveKeys) {
  // Kept in alphabetical order, because the keys found are sorted before the comparison.
  const std::vector<std::string> want = {"nginx_config_path", "staging_db_name", "staging_id", "staging_path",
                                         "staging_url"};
  for (const char* path : {"/wordpress/{id}/clone", "/admin/wordpress/{id}/clone", "/joomla/{id}/clone",
                           "/admin/joomla/{id}/clone"}) {
    // The copy is answered with 201. A missing route, status or JSON body leaves json undefined,
    // which the assertion below reports with the path.
    auto json = deref(operation("post", path)["responses"]["201"])["content"]["application/json"];
    ASSERT_TRUE(json.IsDefined()) << path;
    // Resolved a second time, since "data" may be a reference to a named schema and the keys stand
    // in that definition.
    auto data = deref(envelopeData(json["schema"]));
    // The keys are read from the schema's own "properties", so they must be listed there and not
    // in parts of an allOf.
    ASSERT_TRUE(data.IsMap() && data["properties"].IsMap()) << path;
    std::vector<std::string> keys;
    for (const auto& p : data["properties"]) keys.push_back(p.first.as<std::string>());
    // The document's order does not matter, but the set must match exactly: an extra key fails as
    // much as a missing one.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, want) << path;
  }
}

// A plain description inside a flow mapping ends at its first comma, and the rest turns into
// stray keys of the schema: descriptions there are quoted.
TEST_F(APIAnswers, DescriptionsInFlowMappingsAreQuoted) {
  // The plain scalars of "description" keys in flow mappings below `n`, as "where: text".
  struct Walk {
    // Gathers the findings over the whole recursion, so a Walk that is used again adds to its
    // earlier ones.
    std::vector<std::string> bare;
    void operator()(const YAML::Node& n, const std::string& where) {
      // A sequence goes through its elements with their index in the path, then leaves at the next
      // line because it is no map.
      if (n.IsSequence())
        for (std::size_t i = 0; i < n.size(); ++i) (*this)(n[i], where + "/" + std::to_string(i));
      if (!n.IsMap()) return;
      for (const auto& kv : n) {
        auto key = kv.first.as<std::string>();
        // The style is that of the mapping holding the key, and yaml-cpp tags an untagged plain
        // scalar "?" and a quoted one "!". IsScalar leaves out a schema property that happens to
        // be called "description", whose value is a map.
        if (key == "description" && n.Style() == YAML::EmitterStyle::Flow && kv.second.IsScalar() &&
            kv.second.Tag() == "?")
          bare.push_back(where + ": " + kv.second.as<std::string>());
        (*this)(kv.second, where + "/" + key);
      }
    }
  };
  Walk all;
  all(doc, "");
  // One failure for each finding, so all places show up in a single run.
  for (const auto& b : all.bare) ADD_FAILURE() << "unquoted description in a flow mapping at " << b;

  // Proves the walk on known input. In the first text the plain value ends at the comma, so
  // description is "one" and "two" becomes a key of its own: one finding. Quotes or a block
  // mapping give none.
  const struct {
    const char* yaml;
    std::size_t bare;
  } checks[] = {
      {"{a: {type: string, description: one, two}}", 1},
      {"{a: {type: string, description: 'one, two'}}", 0},  // control
      {"a: {type: string, description: \"one, two\"}", 0},
      {"a:\n  description: one, two\n", 0},  // a block mapping reads the whole line
  };
  // A new Walk for each text, so the counts do not add up across cases.
  for (const auto& c : checks) {
    Walk w;
    w(YAML::Load(c.yaml), "");
    EXPECT_EQ(w.bare.size(), c.bare) << c.yaml;
  }
}

// A database's name suffix as described takes exactly what the create routes take.
TEST_F(APIAnswers, DatabaseNameSuffixPatternIsTheRoutesRule) {
  // The longest suffix taken has 48 characters; the cases below hold this one and the same with
  // one more, which is refused.
  const std::string longest(48, 'a');
  // Together the cases fix the rule's edges: a letter first, then letters, digits or underscores,
  // with empty text and other characters refused.
  const struct {
    std::string suffix;
    bool taken;
  } cases[] = {
      {"shop", true},  // control
      {"Shop_2", true},
      {"a", true},
      {longest, true},
      {longest + "a", false},
      {"", false},
      {"2shop", false},
      {"_shop", false},
      {"shop-2", false},
      {"shop%", false},
  };
  for (const char* path : {"/databases", "/admin/databases"}) {
    auto schema = deref(operation("post", path)["requestBody"]["content"]["application/json"]["schema"]);
    // Stops before the regex is built, since a missing pattern could not be read as text.
    ASSERT_TRUE(schema["properties"]["name_suffix"]["pattern"]) << path;
    // Compiled with the default ECMAScript grammar. regex_search accepts a match anywhere, so the
    // pattern must carry its own anchors: without them "shop%" would match through its "shop".
    const std::regex described(schema["properties"]["name_suffix"]["pattern"].as<std::string>());
    for (const auto& c : cases) {
      // The validator and the described pattern are held to the same expected value, so a change
      // to one of them that alters any of these cases shows up here.
      EXPECT_EQ(handlers::isValidDatabaseName(c.suffix), c.taken) << c.suffix;
      EXPECT_EQ(std::regex_search(c.suffix, described), c.taken) << path << " \"" << c.suffix << "\"";
    }
  }
}

}  // namespace
}  // namespace hd

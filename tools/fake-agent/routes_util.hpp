// Helpers shared by the fake agent's route files: reading request bodies and queries,
// answers, times, ids, and the multipart and gzip forms of the upload endpoints.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "fake-agent/fake_agent.hpp"

namespace hd::fake::util {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The request body as a JSON object; empty when it is none.
object body(const Call& c);
std::string str(const object& o, std::string_view key, std::string_view def = {});
std::int64_t num(const object& o, std::string_view key, std::int64_t def = 0);
bool flag(const object& o, std::string_view key, bool def = false);
// A list of texts; empty when absent or not a list.
std::vector<std::string> strings(const object& o, std::string_view key);
// A form-decoded query value, "" when absent.
std::string query(const Call& c, std::string_view key);

// {"data": null}: the answer of operations that return nothing.
Reply done();
Reply notFound(std::string_view what);
Reply badRequest(std::string_view message);

std::string now();                  // RFC 3339, UTC
std::string hoursFromNow(int hours);
std::string randomHex(std::size_t bytes);
// A stable number in [lo, hi] for a key, so repeated reads agree.
std::int64_t stable(std::string_view key, std::int64_t lo, std::int64_t hi);
// Joined key of several parts ("user\nurl") for state maps.
std::string key(std::initializer_list<std::string_view> parts);
array toArray(const std::vector<std::string>& v);

struct Part {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string data;
};
// The parts of a multipart/form-data body; nullopt when it is not one (or not closed).
std::optional<std::vector<Part>> multipart(const RecordedRequest& r);
std::optional<std::string> gunzip(std::string_view data);

}  // namespace hd::fake::util

#include "app/api_document.hpp"

#include <cctype>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace hd::app {
namespace {

std::size_t docIndent(std::string_view l) {
  auto i = l.find_first_not_of(' ');
  return i == std::string_view::npos ? l.size() : i;
}

// A line that ends no block: blank or a comment.
bool docFiller(std::string_view l) {
  auto i = l.find_first_not_of(' ');
  return i == std::string_view::npos || l[i] == '#';
}

// "/sites/:id/files/*path" and "/sites/{id}/files/{path}" both become "/sites/{}/files/{}".
std::string docShape(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    char ch = path[i];
    if ((ch == ':' || ch == '*' || ch == '{') && (i == 0 || path[i - 1] == '/')) {
      out += "{}";
      while (i < path.size() && path[i] != '/') ++i;
      continue;
    }
    out += ch;
    ++i;
  }
  return out;
}

bool docHasIdParameter(std::string_view pattern) {
  for (std::size_t i = pattern.find(':'); i != std::string_view::npos; i = pattern.find(':', i + 1)) {
    auto end = pattern.find('/', i);
    auto name = pattern.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
    if (name == "id" || name.ends_with("Id") || name.ends_with("ID") || name.ends_with("_id")) return true;
  }
  return false;
}

bool docHasParameter(std::string_view pattern) {
  return pattern.find(':') != std::string_view::npos || pattern.find('*') != std::string_view::npos;
}

// An answer of the operation as written: its status line and, for a block, its last line.
struct DocAnswer {
  std::size_t line = 0;
  std::size_t last = 0;
  bool flow = false;     // "NNN": {...} on its one line
  bool block = false;    // "NNN": alone, its keys on the lines below
  bool hasBody = false;  // names its content (an empty one says: no body) or is a shared response
};

// An error answer the file lists without its body: the frame's envelope, as every refusal
// and failure of a route answers it.
constexpr std::string_view kDocErrorContent = R"(content: {application/json: {schema: {$ref: "#/components/schemas/ApiResponse"}}})";

struct DocOperation {
  std::set<std::string> statuses;  // as written, without quotes
  std::vector<DocAnswer> answers;  // of 400 and more
  std::size_t insertAt = 0;        // the line after the last line of "responses"
  std::size_t keysAt = 0;          // the line after the method's own line
  bool takesBody = false;
  bool hasSecurity = false;
};

std::string docUnquoted(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return std::string(s);
}

}  // namespace

std::string_view securityOf(Chain chain) {
  switch (chain) {
    case Chain::Public:
    case Chain::Setup:
      return "[]";
    case Chain::SignedIn:
    case Chain::Reseller:
    case Chain::Webhook:
    case Chain::Admin:
      break;
  }
  // Their authentication guard takes an API key ("X-API-Key") or else a session token.
  return "[{bearerAuth: []}, {apiKeyAuth: []}]";
}

std::vector<FrameAnswer> frameAnswers(const TableRow& row, bool takesBody) {
  std::vector<FrameAnswer> out;
  auto add = [&](int status, std::string_view response) {
    for (const auto& a : out)
      if (a.status == status) return;
    out.push_back({status, response});
  };
  const auto& p = row.pattern;
  // The maintenance guard lets the sign-in and setup paths through.
  const bool maintenance = !p.starts_with("/auth/") && !p.starts_with("/setup/");
  switch (row.chain) {
    case Chain::Public:
      add(429, "TooManyRequests");  // the address's bound of requests under way
      break;
    case Chain::Setup:
      add(403, "Forbidden");  // already set up
      break;
    case Chain::SignedIn:
      add(401, "Unauthorized");
      add(429, "TooManyRequests");  // the API-key path's brute-force lock
      break;
    case Chain::Reseller:
    case Chain::Webhook:
    case Chain::Admin:  // the IP whitelist too
      add(401, "Unauthorized");
      add(403, "Forbidden");
      add(429, "TooManyRequests");
      break;
  }
  if (maintenance) add(503, "Maintenance");
  else add(503, "Overloaded");  // no database connection free in time
  // A write may wait for a key another request claims (bounded: "busy").
  if (row.chain != Chain::Public && row.chain != Chain::Setup && (row.method == "POST" || row.method == "PUT"))
    add(409, "Busy");
  if (docHasIdParameter(p) || takesBody) add(400, "BadRequest");
  // A customer route of a twin group looks up the caller's customer record first.
  if (docHasParameter(p) || (row.chain == Chain::SignedIn && inTwinGroup(p))) add(404, "NotFound");
  return out;
}

std::string servedDocument(std::string_view carried, const std::vector<TableRow>& rows) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= carried.size();) {
    auto nl = carried.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.push_back(carried.substr(at));
      break;
    }
    lines.push_back(carried.substr(at, nl - at));
    at = nl + 1;
  }

  // Operations by (method, path shape): the paths sit at indent 2 below "paths:", their
  // methods at 4, "requestBody" and "responses" at 6, the statuses at 8.
  std::map<std::pair<std::string, std::string>, DocOperation> ops;
  std::string shape, method;
  bool inPaths = false, inResponses = false;
  DocOperation* op = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto l = lines[i];
    if (docFiller(l)) continue;
    auto ind = docIndent(l);
    if (ind == 0) {
      inPaths = l == "paths:";
      op = nullptr;
      continue;
    }
    if (!inPaths) continue;
    if (ind <= 6) inResponses = false;
    if (ind == 2) {
      shape = docShape(docUnquoted(l.substr(2, l.rfind(':') - 2)));
      op = nullptr;
    } else if (ind == 4) {
      method = std::string(l.substr(4, l.find(':') - 4));
      op = method == "parameters" || method == "servers" ? nullptr : &ops[{method, shape}];
      if (op) op->keysAt = i + 1;
    } else if (op && ind == 6) {
      if (l.substr(6).starts_with("requestBody:")) op->takesBody = true;
      if (l.substr(6).starts_with("security:")) op->hasSecurity = true;
      inResponses = l.substr(6) == "responses:";
      if (inResponses) op->insertAt = i + 1;
    } else if (op && inResponses) {
      if (ind == 8) {
        auto status = docUnquoted(l.substr(8, l.find(':', 8) - 8));
        op->statuses.insert(status);
        auto rest = l.substr(std::min(l.find(':', 8) + 1, l.size()));
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const bool flow = rest.starts_with('{') && rest.ends_with('}');
        const bool hasBody = rest.find("content:") != std::string_view::npos || rest.find("$ref") != std::string_view::npos;
        const bool error = status.size() == 3 && (status[0] == '4' || status[0] == '5');
        op->answers.push_back({i, i, flow, rest.empty(), hasBody || !error});
      } else if (!op->answers.empty() && ind == 10) {
        auto key = l.substr(10);
        if (key.starts_with("content:") || key.starts_with("$ref:")) op->answers.back().hasBody = true;
        op->answers.back().last = i;
      } else if (!op->answers.empty()) {
        op->answers.back().last = i;
      }
      op->insertAt = i + 1;
    }
  }

  std::map<std::size_t, std::vector<std::string>> inserts;
  std::map<std::size_t, std::string> rewritten;
  std::set<std::pair<std::string, std::string>> done;
  for (const auto& row : rows) {
    std::string m = row.method;
    for (auto& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto s = docShape(row.pattern);
    for (auto& [key, o] : ops) {
      if (key.second != s || (m != "any" && key.first != m) || o.insertAt == 0 || !done.insert(key).second) continue;
      if (!o.hasSecurity) inserts[o.keysAt].push_back(fmt::format("      security: {}", securityOf(row.chain)));
      for (const auto& a : o.answers) {
        if (a.hasBody) continue;
        if (a.flow) {
          auto l = lines[a.line];
          rewritten[a.line] = fmt::format("{}, {}}}", l.substr(0, l.size() - 1), kDocErrorContent);
        } else if (!a.block || a.last == a.line) {
          continue;  // a flow mapping over several lines: left as written
        } else {
          inserts[a.last + 1].push_back(fmt::format("          {}", kDocErrorContent));
        }
      }
      for (const auto& a : frameAnswers(row, o.takesBody)) {
        auto code = std::to_string(a.status);
        if (o.statuses.contains(code)) continue;
        inserts[o.insertAt].push_back(
            fmt::format("        \"{}\": {{$ref: \"#/components/responses/{}\"}}", code, a.response));
      }
    }
  }

  std::string out;
  out.reserve(carried.size() + inserts.size() * 200);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto it = inserts.find(i); it != inserts.end())
      for (const auto& add : it->second) out.append(add).push_back('\n');
    if (auto it = rewritten.find(i); it != rewritten.end()) out.append(it->second);
    else out.append(lines[i]);
    if (i + 1 < lines.size()) out.push_back('\n');
  }
  if (auto it = inserts.find(lines.size()); it != inserts.end())
    for (const auto& add : it->second) out.append("\n").append(add);
  return out;
}

}  // namespace hd::app

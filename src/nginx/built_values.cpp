#include "nginx/built_values.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>

#include "nginx/allow_list.hpp"
#include "nginx/capture_shape.hpp"
#include "nginx/directive_check.hpp"
#include "nginx/directive_words.hpp"

namespace hd::nginx {

namespace {

// How long the texts the patterns are matched on can grow. nginx reads a request line or
// header line of at most 8 KiB, but joins the Cookie and X-Forwarded-For lines (up to its four
// such buffers, 32 KiB), and the text itself can build longer ones: "set $b $a$a…" and a
// rewrite, try_files or error_page to "/$1$1…" (the next patterns see that URI). Each set
// variable's bound holds the most its values can reach, in the text's order, again for each
// of the 10 URI changes nginx allows a request; a capture holds at most the longest of them.
constexpr double kCostLineBytes = 8192;

constexpr double kCostJoinedBytes = 4 * kCostLineBytes;

constexpr double kCostMostBytes = 1e12;

// Copies of the URI a read of the file's path leaves in the request's memory.
constexpr double kCostFilePathReads = 3;

// A read of "$arg_a" scans the whole query for the name, about 40 µs on an 8 KiB one of
// "aaa…" where copying as many bytes takes 1 µs: 22 tests of it in a loop of internal
// redirects cost 9.5 ms a request when each counted as the query's bytes. A read of
// "$realpath_root" resolves the root on disk, about 11 µs: 22 tests of it cost 2.7 ms, and
// beside patterns at their limits 7.9 ms. Each counted 4 times.
constexpr double kCostlyReadBytes = 4;
bool directiveCheckCostlyRead(const std::string& name) { return name.starts_with("arg_") || name == "realpath_root"; }

struct DirectiveSubjectBounds {
  std::map<std::string, double> set;  // variables of "set" (and $args when set)
  double uri = kCostLineBytes;
  double captures = kCostLineBytes;
  double built = 0;   // bytes the request's values take in all its turns
  std::string over;   // the variable that counts most where they pass the bound

  double of(const std::string& name) const {
    if (auto it = set.find(name); it != set.end()) return it->second;
    if (name == "uri" || name == "document_uri") return uri;
    // Read from the URI or the query as the text made them. nginx works the file's path out
    // afresh on each read, and a value naming it reads it twice (its length, then its bytes):
    // "if (-e $request_filename)" built 21.6 KiB a test on an 8 KiB URI.
    if (name == "request_filename" || name == "fastcgi_script_name") return kCostFilePathReads * uri;
    if (name == "query_string" || name.starts_with("arg_")) return of("args");
    if (name == "http_cookie" || name == "http_x_forwarded_for") return kCostJoinedBytes;
    if (directiveCheckNumbered(name) || !directiveCheckNginxVariable(name)) return captures;
    return kCostLineBytes;
  }
  // `own`: the groups of the rewrite's own pattern, matched on the URI: each holds at most its
  // most bytes, and the groups at one depth together at most the URI; the URI's bytes go first
  // to the groups the value names most often.
  double valueOf(std::string_view v, const PatternGroupBytes* own = nullptr) const {
    double n = static_cast<double>(v.size());
    std::map<std::size_t, int> named;
    // The client's path and query share its request line: while the text has not made either
    // longer, a value holds them together at most once a line for each time it names one.
    const bool oneLine = uri <= kCostLineBytes && of("args") <= kCostLineBytes;
    std::map<std::string, int> lineReads;
    double lineBytes = 0;
    for (const auto& r : directiveCheckVariables(v).value_or(std::vector<DirectiveVariableRef>{})) {
      if (own && directiveCheckNumbered(r.name)) {
        const auto k = static_cast<std::size_t>(r.name[0] - '1');
        if (k < own->most.size()) ++named[k];
      } else if (oneLine && r.name == "request_uri") {
        // The path as sent and the query: one of each.
        ++lineReads["uri"], ++lineReads["args"];
        lineBytes += kCostLineBytes;
      } else if (oneLine && (r.name == "uri" || r.name == "document_uri" || r.name == "args" || r.name == "query_string")) {
        ++lineReads[r.name == "document_uri" ? "uri" : r.name == "query_string" ? "args" : r.name];
        lineBytes += of(r.name);
      } else {
        n += of(r.name) * (directiveCheckCostlyRead(r.name) ? kCostlyReadBytes : 1);
      }
    }
    int mostReads = 0;
    for (const auto& [name, count] : lineReads) mostReads = std::max(mostReads, count);
    n += std::min(lineBytes, mostReads * kCostLineBytes);
    if (own) {
      std::vector<std::pair<int, double>> groups;
      for (const auto& [k, count] : named) groups.emplace_back(count, own->most[k]);
      std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      double left = uri * std::max(1, own->nesting);
      for (const auto& [count, most] : groups) {
        const double take = std::min(most, left);
        n += count * take;
        left -= take;
      }
    }
    return std::min(n, kCostMostBytes);
  }
};

// The text a directive's patterns are matched on: the URI, a variable, or a header line.
struct DirectiveSubject {
  enum Kind : std::uint8_t { URI, Variable, Line } kind = Line;
  std::string name;
};

DirectiveSubject directiveCheckSubject(const DirectiveEntry& d) {
  const auto& w = d.words;
  if (w[0] == "location" || w[0] == "rewrite") return {DirectiveSubject::URI, {}};
  if (w[0] == "if") {
    const auto c = directiveCheckCondition(d);
    if (c.empty()) return {};
    const auto refs = directiveCheckVariables(c[0]).value_or(std::vector<DirectiveVariableRef>{});
    if (!refs.empty()) return {DirectiveSubject::Variable, refs[0].name};
  }
  return {};  // the Referer and User-Agent lines
}

// The bytes of that text.
double directiveCheckSubjectBytes(const DirectiveSubject& s, const DirectiveSubjectBounds& b) {
  switch (s.kind) {
    case DirectiveSubject::URI: return b.uri;
    case DirectiveSubject::Variable: return b.of(s.name);
    case DirectiveSubject::Line: break;
  }
  return kCostLineBytes;
}

// Variables nginx works out again on every read, copying or scanning bytes of the request
// (the path of a file, the query's arguments, the root resolved on disk): "if ($arg_a) { }"
// 250 times in a loop of internal redirects cost 35 ms a request on an 8 KiB query,
// "$realpath_root" 33 ms, "$fastcgi_script_name" 32 ms, "$request_filename" 24 ms (200 times).
bool directiveCheckReadAnew(const std::string& name) {
  return name == "request_filename" || name == "realpath_root" || name == "fastcgi_script_name" ||
         name.starts_with("arg_");
}

// The words of a directive whose value nginx builds anew on each request that reaches it:
// every argument but its patterns, the name "set" assigns, and the variable an "if" tests
// (nginx reads that one where it is, unless it works it out again: directiveCheckReadAnew).
std::vector<std::size_t> directiveCheckBuiltWords(const DirectiveEntry& d) {
  const auto& w = d.words;
  const auto patterns = directiveCheckPatternWords(d);
  std::size_t tested = 0;  // the word an "if" tests, when it is a variable
  if (w[0] == "if") {
    tested = w.size() >= 2 && w[1] == "(" ? 2 : 1;
    if (tested < w.size() && !w[tested].starts_with('$') && !w[tested].starts_with("($")) tested = 0;
    if (tested) {
      const auto refs = directiveCheckVariables(w[tested]).value_or(std::vector<DirectiveVariableRef>{});
      if (!refs.empty() && directiveCheckReadAnew(refs[0].name)) tested = 0;
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t k = 1; k < w.size(); ++k)
    if (std::find(patterns.begin(), patterns.end(), k) == patterns.end() && !(w[0] == "set" && k == 1) && k != tested)
      out.push_back(k);
  return out;
}

// The most one turn of a request builds: "set $b $a$a…" in a chain, or a rewrite that doubles
// the URI, asks hundreds of MB of one request; so do header values, bodies and conditions of
// joined Cookie lines, and one variable set again and again (each "set" is a new copy). A turn
// runs the server's directives and those of one location at each depth (its "if" and
// limit_except blocks all count). `over` is the variable that counts most where the bytes
// pass `left` (set once).
double directiveCheckBuiltOnce(const std::vector<DirectiveEntry>& all, const DirectiveSubjectBounds& bounds,
                               double left, std::string& over) {
  std::vector<std::vector<std::size_t>> inside(all.size() + 1);  // the last: the server's
  for (std::size_t i = 0; i < all.size(); ++i)
    inside[all[i].parent < 0 ? all.size() : static_cast<std::size_t>(all[i].parent)].push_back(i);
  const auto own = [&](std::size_t i, std::string& widest) {
    const auto& d = all[i];
    double n = 0;
    for (auto k : directiveCheckBuiltWords(d)) {
      const auto refs = directiveCheckVariables(d.words[k]).value_or(std::vector<DirectiveVariableRef>{});
      // A name of index is tested in the folder the URI names: nginx builds the path of
      // each and walks every segment of it (file tests charged by the path they walk).
      if (refs.empty() && d.words[0] == "index") n += bounds.uri + static_cast<double>(d.words[k].size());
      if (refs.empty()) continue;  // a literal nginx keeps from the start
      std::optional<PatternGroupBytes> groups;
      if (d.words[0] == "rewrite" && k == 2) groups = patternGroupBytes(d.words[1]);
      n += bounds.valueOf(d.words[k], groups ? &*groups : nullptr);
      for (const auto& r : refs)
        if (widest.empty() || bounds.of(r.name) > bounds.of(widest)) widest = r.name;
    }
    if (d.words[0] == "set")
      for (const auto& t : directiveCheckVariables(d.words[1]).value_or(std::vector<DirectiveVariableRef>{}))
        widest = t.name;
    return n;
  };
  // A return, or a rewrite that redirects or stops, ends the server's or a location's
  // directives: of those only the one that takes builds its value (a list of 50 redirects
  // builds one).
  const auto ends = [&](std::size_t i) {
    const auto& w = all[i].words;
    if (w[0] == "return") return true;
    if (w[0] != "rewrite" || w.size() < 3) return false;
    return directiveCheckAbsoluteAddress(w[2]) ||
           (w.size() >= 4 && (w[3] == "last" || w[3] == "break" || w[3] == "redirect" || w[3] == "permanent"));
  };
  // Directives of the rewrite module (and "if" blocks) and try_files run only in the location
  // that takes the turn: where a nested location takes it, its parent's do not run.
  const auto rewriting = [&](std::size_t i) {
    const auto& n = all[i].words[0];
    return n == "set" || n == "if" || n == "rewrite" || n == "return" || n == "break" || n == "try_files";
  };
  struct Turn {
    double built = 0, last = 0;  // what the turn's directives build, and the most of one that ends it
    double kept = 0;             // of `built`, what stays where a nested location takes the turn
    std::string past, lastName;
  };
  std::function<Turn(std::size_t, double)> path = [&](std::size_t at, double room) {
    Turn t;
    const auto join = [&t](const Turn& s) {
      t.built += s.built;
      if (t.past.empty()) t.past = s.past;
      if (s.last > t.last) t.last = s.last, t.lastName = s.lastName;
    };
    for (auto c : inside[at]) {
      if (all[c].words[0] == "location") continue;
      std::string widest;
      const double n = own(c, widest);
      if (ends(c)) {
        if (n > t.last) t.last = n, t.lastName = widest;
      } else {
        t.built += n;
        if (!rewriting(c)) t.kept += n;
        if (t.past.empty() && t.built > room) t.past = widest;
      }
      const auto inner = path(c, room - t.built);
      if (!rewriting(c)) t.kept += inner.built + inner.last;
      join(inner);
    }
    std::optional<Turn> deepest;
    for (auto c : inside[at])
      if (all[c].words[0] == "location") {
        // A location's directives are a phase of their own: what ends it does not end the server's.
        auto s = path(c, room - t.built);
        s.built += s.last;
        s.last = 0;
        if (s.past.empty() && s.built > room - t.built) s.past = s.lastName;
        if (!deepest || s.built > deepest->built) deepest = std::move(s);
      }
    if (deepest && at < all.size() && t.kept + deepest->built < t.built + t.last) return t;
    if (deepest && at < all.size()) {
      // The nested location takes the turn: this one's rewrite directives do not run.
      t.built = t.kept, t.last = 0, t.past.clear();
      t.lastName.clear();
    }
    if (deepest) join(*deepest);
    t.kept = t.built;
    return t;
  };
  const auto t = path(all.size(), left);
  if (over.empty() && t.built + t.last > left) over = t.past.empty() ? t.lastName : t.past;
  return t.built + t.last;
}

DirectiveSubjectBounds directiveCheckSubjectBounds(const std::vector<DirectiveEntry>& all) {
  DirectiveSubjectBounds b;
  for (const auto& d : all)
    if (d.words[0] == "set" && d.words.size() >= 3)
      for (const auto& t : directiveCheckVariables(d.words[1]).value_or(std::vector<DirectiveVariableRef>{}))
        b.set.emplace(t.name, directiveCheckNginxVariable(t.name) ? kCostLineBytes : 0);
  // Read once: a text may hold thousands of directives, and the rounds below walk them all
  // eleven times (a walk per directive would cost the server seconds).
  std::vector<DirectiveSubject> patterned;
  std::vector<bool> hasPatterns(all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!directiveCheckPatterns(all[i]).empty()) patterned.push_back(directiveCheckSubject(all[i])), hasPatterns[i] = true;
  // The captures try_files and error_page name are their location's, unless another pattern
  // in it may have matched last (its block follows it in the text).
  std::map<int, std::optional<PatternGroupBytes>> ofLocation;
  auto locationGroups = [&](std::size_t i) -> std::optional<PatternGroupBytes> {
    int at = all[i].parent;
    while (at >= 0 && all[static_cast<std::size_t>(at)].words[0] != "location") at = all[static_cast<std::size_t>(at)].parent;
    if (at < 0) return std::nullopt;
    if (auto it = ofLocation.find(at); it != ofLocation.end()) return it->second;
    auto& groups = ofLocation[at];
    const auto pattern = directiveCheckLocationPattern(all[static_cast<std::size_t>(at)].words);
    if (pattern.empty()) return groups;
    for (std::size_t j = static_cast<std::size_t>(at) + 1; j < all.size(); ++j) {
      int up = all[j].parent;
      while (up >= 0 && up != at) up = all[static_cast<std::size_t>(up)].parent;
      if (up != at) break;
      if (hasPatterns[j]) return groups;
    }
    return groups = patternGroupBytes(pattern);
  };
  struct Change {
    std::size_t entry;
    std::string_view to;  // the URI's part before the first "?"
    std::optional<std::string_view> args;
    std::optional<PatternGroupBytes> groups;
  };
  std::vector<Change> changes;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& w = all[i].words;
    if (!((w[0] == "rewrite" && w.size() >= 3) || (w[0] == "try_files" && w.size() >= 2) ||
          (w[0] == "error_page" && w.size() >= 3)))
      continue;
    // What follows the first "?" is the query, $args; a redirect changes neither. try_files
    // and error_page split the URI they built, where $is_args gives the "?".
    const std::string_view to = w[0] == "rewrite" ? w[2] : w.back();
    const bool redirects = to.starts_with("http://") || to.starts_with("https://") || to.starts_with("$scheme") ||
                           (w[0] == "rewrite" && w.size() >= 4 && (w[3] == "redirect" || w[3] == "permanent"));
    if (redirects) continue;
    auto q = to.find('?');
    auto argsFrom = q == std::string_view::npos ? q : q + 1;
    if (w[0] != "rewrite")
      for (const auto& r : directiveCheckVariables(to).value_or(std::vector<DirectiveVariableRef>{}))
        if (r.name == "is_args" && r.begin < q) {
          q = r.begin, argsFrom = r.end;
          break;
        }
    Change c{i, to.substr(0, q), std::nullopt, std::nullopt};
    if (q != std::string_view::npos) c.args = to.substr(argsFrom);
    c.groups = w[0] == "rewrite" ? std::optional<PatternGroupBytes>(patternGroupBytes(w[1])) : locationGroups(i);
    changes.push_back(std::move(c));
  }
  auto grow = [](double& bound, double value) {
    if (value <= bound) return false;
    bound = value;
    return true;
  };
  // In the text's order, so what a directive builds is seen by those after it in the same round.
  auto next = changes.begin();
  double once = 0;
  for (int round = 0; round <= 10; ++round) {
    bool grew = round == 0;
    next = changes.begin();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& w = all[i].words;
      bool changed = false;
      if (w[0] == "set" && w.size() >= 3) {
        const auto target = directiveCheckVariables(w[1]).value_or(std::vector<DirectiveVariableRef>{});
        if (!target.empty()) changed = grow(b.set[target[0].name], b.valueOf(w[2]));
      } else if (next != changes.end() && next->entry == i) {
        const auto* own = next->groups ? &*next->groups : nullptr;
        changed = grow(b.uri, b.valueOf(next->to, own));
        if (next->args) {
          const double args = std::max(kCostLineBytes, b.valueOf(*next->args, own));
          auto [it, added] = b.set.emplace("args", args);
          changed = added || grow(it->second, args) || changed;
        }
        ++next;
      }
      grew = grew || changed;
      if (changed || (round == 0 && i == 0))
        for (const auto& e : patterned) b.captures = std::max(b.captures, directiveCheckSubjectBytes(e, b));
    }
    // Every turn builds its values anew, those of earlier turns kept (a URI the site's
    // backend names starts a turn too, so any text may take all of them).
    // A turn whose bounds did not grow builds what the one before built (read again only
    // to name what passes the bound).
    const double left = static_cast<double>(kMaxBuiltValueBytes) - b.uri - b.built;
    if (grew || (b.over.empty() && once > left)) once = directiveCheckBuiltOnce(all, b, left, b.over);
    b.built += once;
  }
  return b;
}

}  // namespace

std::vector<double> directiveCheckPatternSubjects(const std::vector<DirectiveEntry>& all) {
  const auto bounds = directiveCheckSubjectBounds(all);
  std::vector<double> out;
  for (const auto& d : all) {
    const auto patterns = directiveCheckPatterns(d);
    if (patterns.empty()) continue;
    const double bytes = directiveCheckSubjectBytes(directiveCheckSubject(d), bounds);
    out.insert(out.end(), patterns.size(), bytes);
  }
  return out;
}

std::optional<std::string> directiveCheckBuiltValues(const std::vector<DirectiveEntry>& all) {
  // nginx builds every value in the request's memory and keeps it until the request ends
  // (directiveCheckSubjectBounds adds them up over the request's turns).
  const auto bounds = directiveCheckSubjectBounds(all);
  const auto most = static_cast<double>(kMaxBuiltValueBytes);
  const auto tooLong = [](const std::string& name) {
    return "value too long: $" + name + " (at most " + std::to_string(kMaxBuiltValueBytes) + " bytes in all)";
  };
  if (bounds.uri > most) return tooLong("uri");
  if (bounds.uri + bounds.built > most) return tooLong(bounds.over.empty() ? "uri" : bounds.over);
  return std::nullopt;
}

}  // namespace hd::nginx

#include "nginx/path_containment.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>

namespace hd::nginx {

namespace {

bool directiveCheckIsCapture(const std::string& n, const DirectivePathScope& sc) {
  return (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || sc.uriNamed.contains(n);
}

// The patterns of the text matched against the URI, by the directive that holds them, and
// which of them set the captures for everything inside their block: a location's pattern,
// and an "if ($uri ~ ...)" whose block runs only once it matched. Every match, even of a
// pattern without groups or one that fails, replaces the numbered captures nginx holds.
class DirectiveCaptureSources {
 public:
  DirectiveCaptureSources(const std::vector<DirectiveEntry>& all, URISource source, std::size_t& budget)
      : all_(all), last_(all.size()), source_(source), budget_(budget) {
    // A block's directives follow it in the text: each block ends at its last descendant.
    for (std::size_t i = 0; i < all.size(); ++i) last_[i] = i;
    for (std::size_t i = all.size(); i-- > 0;)
      if (all[i].parent >= 0) {
        auto& up = last_[static_cast<std::size_t>(all[i].parent)];
        up = std::max(up, last_[i]);
      }
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& w = all[i].words;
      if (w[0] == "location") {
        auto p = directiveCheckLocationPattern(w);
        if (!p.empty()) add(i, p, true);
      } else if (w[0] == "rewrite" && w.size() >= 2) {
        add(i, w[1], false);
      } else if (w[0] == "if") {
        const auto c = directiveCheckCondition(all[i]);
        if (c.size() == 3 && directiveCheckRegexOp(c[1])) add(i, c[2], c[0] == "$uri" && !c[1].starts_with('!'));
      }
    }
  }

  // The shapes capture `name` ("1".."9" or a group's name) can have in a path of directive
  // `d`; nullopt when the captures there may come from a pattern of the server's own
  // configuration or a location passed before.
  std::optional<CaptureShapes> shapes(std::size_t d, const std::string& name, PathReading reading,
                                      bool rewriteTarget) const {
    const bool numbered = name.size() == 1 && name[0] >= '1' && name[0] <= '9';
    const int k = numbered ? name[0] - '0' : 0;
    auto groupShapes = [&](const PatternCaptures& pc, CaptureShapes& out) {
      if (numbered) {
        auto s = pc.shapes(k, reading, &budget_);
        out.insert(s.begin(), s.end());
        return;
      }
      for (int g : pc.groupsNamed(name)) {
        auto s = pc.shapes(g, reading, &budget_);
        out.insert(s.begin(), s.end());
      }
    };
    CaptureShapes out;
    if (rewriteTarget) {
      // The rewrite's own match set them (its shapes include "" for groups it may leave unset).
      const auto& own = patterns_.at(d);
      if (!own.captures.readable()) return anyCaptureShape(reading);
      if (numbered || own.captures.names(name)) {
        groupShapes(own.captures, out);
        return out;
      }
    }
    int scope = all_[d].parent;
    for (; scope >= 0; scope = all_[static_cast<std::size_t>(scope)].parent) {
      auto it = patterns_.find(static_cast<std::size_t>(scope));
      if (it == patterns_.end() || !it->second.setsBlock) continue;
      if (numbered || it->second.captures.names(name) || !it->second.captures.readable()) break;
    }
    if (scope < 0) return std::nullopt;
    const auto from = static_cast<std::size_t>(scope);
    // Every path of a block asks the same of it: once per block keeps a long text linear.
    auto key = std::make_tuple(from, name, reading);
    if (auto m = memo_.find(key); m != memo_.end()) return m->second;
    for (auto it = patterns_.lower_bound(from); it != patterns_.end() && it->first <= last_[from]; ++it) {
      const auto& [i, src] = *it;
      if (!src.captures.readable()) {
        out = anyCaptureShape(reading);
        break;
      }
      groupShapes(src.captures, out);
      // Another pattern run in the block, matched or not, may have left them "".
      if (numbered && i != from) out.insert(CaptureShape{});
    }
    return memo_[key] = out;
  }

 private:
  struct Source {
    PatternCaptures captures;
    bool setsBlock;
  };
  void add(std::size_t i, std::string_view pattern, bool setsBlock) {
    patterns_.emplace(i, Source{PatternCaptures(pattern, source_), setsBlock});
  }
  const std::vector<DirectiveEntry>& all_;
  std::vector<std::size_t> last_;  // the last directive inside each one's block (itself if none)
  mutable std::map<std::tuple<std::size_t, std::string, PathReading>, CaptureShapes> memo_;
  std::map<std::size_t, Source> patterns_;
  URISource source_;
  // The states all patterns of the text may explore together (kDirectiveCheckStates): a
  // bound on the check's time whatever the text.
  std::size_t& budget_;

 public:
  bool exhausted() const { return budget_ == 0; }
};

// What a variable the server sets can be in a path (the allow-list has let only these by).
CaptureShapes directiveCheckServerShapes(const std::string& n, PathReading reading, URISource source) {
  const bool split = reading == PathReading::SplitAtQuery;
  CaptureShapes out;
  auto stopped = [&](bool slash) {
    for (int t = 0; t < 4; ++t)
      out.insert({slash, slash ? DotRun::Empty : static_cast<DotRun>(t), static_cast<DotRun>(t), true});
  };
  if (n == "document_root" || n == "realpath_root") {
    // A path from "/": its last segment is a whole one of the root, or "".
    out.insert({true, DotRun::Empty, DotRun::Empty});
    out.insert({true, DotRun::Empty, DotRun::Safe});
  } else if (n == "uri" || n == "document_uri" || n == "fastcgi_script_name" || n == "request_filename") {
    // A URI the site's backend redirects to may hold "." segments and need not begin with
    // "/" (a root in front then takes its first segment); ".." only ends it ("/q/..?x").
    const bool rooted = n == "request_filename";
    if (source == URISource::ClientOnly) {
      // A client's URI, normalised, begins with "/" and holds no dot segment (read only to
      // tell a refusal's cause).
      out.insert({true, DotRun::Empty, DotRun::Empty});
      out.insert({true, DotRun::Empty, DotRun::Safe});
    } else {
      for (auto head : {DotRun::Empty, DotRun::One, DotRun::Safe})
        for (auto tail : {DotRun::Empty, DotRun::One, DotRun::Two, DotRun::Safe})
          if (!rooted || head == DotRun::Empty) out.insert({true, head, tail});
      if (!rooted)
        for (auto run : {DotRun::One, DotRun::Two, DotRun::Safe}) out.insert({false, run, run});
    }
    // A client's URI holds a decoded "?": "/a/..%3F" ends in ".." once split.
    if (split) stopped(true);
  } else if (n == "host" || n == "server_name") {
    out.insert({false, DotRun::Empty, DotRun::Empty});
    out.insert({false, DotRun::Safe, DotRun::Safe});
    if (split) stopped(false);
  } else if (n == "scheme") {
    out.insert({false, DotRun::Safe, DotRun::Safe});
  } else if (n == "is_args") {
    out.insert({false, DotRun::Empty, DotRun::Empty});
    if (split) out.insert({false, DotRun::Empty, DotRun::Empty, true});
    else out.insert({false, DotRun::Safe, DotRun::Safe});
  } else if (n == "args" || n == "query_string") {
    out.insert({false, DotRun::Empty, DotRun::Empty});  // only after an empty $is_args
  } else {
    out = anyCaptureShape(reading);
  }
  return out;
}

// One piece of a path: a literal character or a variable with the shapes it can take.
struct DirectivePathPiece {
  char ch = 0;
  std::string var;  // empty for a literal character
  bool capture = false;
  CaptureShapes shapes;
};

// Whether a piece could give a segment nothing but dots on either of its ends.
bool directiveCheckMayBeDots(const DirectivePathPiece& p) {
  for (const auto& s : p.shapes)
    if (s.head != DotRun::Safe || s.tail != DotRun::Safe) return true;
  return false;
}

// Walks a path's segments over every shape its variables can take; the refusal when one of
// them can be "..", naming the capture (else the variable) that makes it. A "." segment
// names the same directory, and URIs hold them anyway (capture_shape.hpp). A ".." that ends
// the path, or stands before the last "/" of a file name, may stay: a URI a backend chose may
// end in one anyway ("/q/..?x"), and with every other ".." refused it names a directory one
// level above the root at most, in the home (document roots lie below it), and nothing in it.
std::optional<std::string> directiveCheckSegments(const std::vector<DirectivePathPiece>& pieces,
                                                  const DirectivePathArg& a, std::string_view directive) {
  struct RunAt {
    DotRun run;
    std::size_t start;  // the piece the segment began in
    auto operator<=>(const RunAt&) const = default;
  };
  std::optional<std::string> refusal;
  auto close = [&](const RunAt& r, std::size_t at, bool last) {
    if (refusal || r.run != DotRun::Two) return;
    if (last || (a.fileName && at + 1 == pieces.size() && pieces[at].var.empty())) return;
    const DirectivePathPiece* blame = nullptr;
    for (std::size_t j = r.start; j <= at && j < pieces.size(); ++j)
      if (!pieces[j].var.empty() && (!blame || (!blame->capture && pieces[j].capture)) &&
          directiveCheckMayBeDots(pieces[j]))
        blame = &pieces[j];
    if (!blame) refusal = "directive not allowed: " + std::string(directive);
    else if (blame->capture) refusal = "capture may leave the site: $" + blame->var;
    else refusal = "variable may leave the site: $" + blame->var;
  };
  std::set<RunAt> runs{{DotRun::Empty, 0}};
  for (std::size_t i = 0; i < pieces.size() && !runs.empty() && !refusal; ++i) {
    const auto& p = pieces[i];
    std::set<RunAt> next;
    for (const auto& r : runs) {
      if (p.var.empty()) {
        if (p.ch == '/') {
          close(r, i, false);
          next.insert({DotRun::Empty, i});
        } else {
          next.insert({joinRuns(r.run, p.ch == '.' ? DotRun::One : DotRun::Safe), r.start});
        }
        continue;
      }
      for (const auto& s : p.shapes) {
        RunAt cur{joinRuns(r.run, s.head), r.start};
        if (s.slash) {
          close(cur, i, false);
          cur = {s.tail, i};
        }
        if (s.stops) close(cur, i, true);
        else next.insert(cur);
      }
    }
    runs = std::move(next);
  }
  for (const auto& r : runs) close(r, pieces.size(), true);
  return refusal;
}

// Whether a path begins with "/" for every value its variables can take (a variable that
// can be "" leaves it to what follows).
std::optional<std::string> directiveCheckStart(const std::vector<DirectivePathPiece>& pieces,
                                               const DirectivePathArg& a) {
  if (a.start == DirectivePathArg::AnyStart) return std::nullopt;
  if (a.start == DirectivePathArg::SlashOrName && (a.value.starts_with('@') || a.value.starts_with('=')))
    return std::nullopt;
  bool open = true;  // nothing yet for certain
  for (std::size_t i = 0; i < pieces.size() && open; ++i) {
    const auto& p = pieces[i];
    open = false;
    if (p.var.empty()) {
      if (p.ch != '/') break;
      return std::nullopt;
    }
    // Only the site's own backend makes a URI without "/": the root's last segment then
    // takes its first, which stays in the home as long as the root lies below it.
    if (p.var == "uri" || p.var == "document_uri" || p.var == "fastcgi_script_name") return std::nullopt;
    bool bad = false;
    for (const auto& sh : p.shapes) {
      if (sh.slash && sh.head == DotRun::Empty) continue;
      if (!sh.slash && sh.head == DotRun::Empty && !sh.stops) open = true;
      else bad = true;
    }
    if (bad) {
      open = true;
      break;
    }
    if (!open) return std::nullopt;
  }
  return "path must start with \"/\": " + std::string(a.value);
}

// The refusal of a path argument whose variables could make a "." or ".." segment at
// request time.
std::optional<std::string> directiveCheckDotSegments(const DirectivePathArg& a, std::size_t d,
                                                     const std::vector<DirectiveEntry>& all,
                                                     const DirectivePathScope& sc,
                                                     const DirectiveCaptureSources& sources, URISource source) {
  const auto reading = a.splitAtRun ? PathReading::SplitAtQuery : PathReading::File;
  // After the first literal "?" of an internal URI every capture is query text.
  const std::string_view path = a.query ? a.value.substr(0, a.value.find('?')) : a.value;
  const auto refs = directiveCheckVariables(path).value_or(std::vector<DirectiveVariableRef>{});
  std::vector<DirectivePathPiece> pieces;
  std::size_t k = 0;
  for (std::size_t i = 0; i < path.size();) {
    if (k < refs.size() && refs[k].begin == i) {
      const auto& r = refs[k];
      DirectivePathPiece p;
      p.var = r.name;
      if (directiveCheckIsCapture(r.name, sc)) {
        auto s = sources.shapes(d, r.name, reading, a.rewriteTarget);
        if (!s) return "capture may leave the site: $" + r.name;
        p.capture = true;
        p.shapes = std::move(*s);
      } else {
        p.shapes = directiveCheckServerShapes(r.name, reading, source);
      }
      pieces.push_back(std::move(p));
      i = r.end;
      ++k;
      continue;
    }
    DirectivePathPiece literal;
    literal.ch = path[i++];
    pieces.push_back(std::move(literal));
  }
  if (auto r = directiveCheckStart(pieces, a)) {
    // "rewrite ^(.*)$ $1.php": the "/" every URI begins with taken out of the group gives
    // the same target from a path that starts with "/".
    const auto& w = all[d].words;
    if (a.rewriteTarget && w.size() >= 3 && w[1].starts_with("^(") && w[2].starts_with('$'))
      *r += " (write \"rewrite ^/" + w[1].substr(1) + " /" + w[2] + "\": the \"/\" before the group)";
    return r;
  }
  return directiveCheckSegments(pieces, a, all[d].words[0]);
}

}  // namespace

DirectivePathScope directiveCheckScope(const std::vector<DirectiveEntry>& all) {
  DirectivePathScope sc;
  for (const auto& d : all) {
    const auto& w = d.words;
    if (w[0] == "set" && w.size() >= 2)
      if (auto vars = directiveCheckVariables(w[1]))
        for (auto& v : *vars) sc.setVars.insert(v.name);
    if (w[0] == "location") directiveCheckNamedGroups(directiveCheckLocationPattern(w), sc.uriNamed);
    if (w[0] == "rewrite" && w.size() >= 2) directiveCheckNamedGroups(w[1], sc.uriNamed);
    if (w[0] != "if") continue;
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (!directiveCheckRegexOp(w[i])) continue;
      std::string_view subject = w[1];
      if (subject.starts_with('(')) subject.remove_prefix(1);
      const bool onURI = subject == "$uri";
      if (!onURI) sc.rawCaptures = true;
      for (std::size_t k = i + 1; k < w.size(); ++k)
        directiveCheckNamedGroups(w[k], onURI ? sc.uriNamed : sc.rawNamed);
    }
  }
  return sc;
}

// The first variable of a path argument that the scope does not allow.
std::optional<std::string> directiveCheckPathRefusal(const DirectivePathArg& a, const DirectiveEntry& d,
                                                     const DirectivePathScope& sc) {
  const std::string_view path = a.query ? a.value.substr(0, a.value.find('?')) : a.value;
  const auto refs = directiveCheckVariables(path).value_or(std::vector<DirectiveVariableRef>{});
  std::set<std::string> ownNames;
  if (a.rewriteTarget) directiveCheckNamedGroups(d.words[1], ownNames);
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const auto& r = refs[k];
    if (sc.setVars.contains(r.name)) return r.name;
    // $args is empty whenever $is_args is, as long as only the request sets the query (a
    // rewrite's query sets both; "set $args" is refused above, a group named "args" at
    // the start).
    const bool afterIsArgs = k > 0 && refs[k - 1].name == "is_args" && refs[k - 1].end == r.begin;
    if (a.splitAtRun && afterIsArgs && (r.name == "args" || r.name == "query_string")) continue;
    // The rewrite's own match sets its groups, whatever an "if" matched before.
    if (a.rewriteTarget && (directiveCheckNumbered(r.name) || ownNames.contains(r.name))) continue;
    if (!sc.allowed(r.name)) return r.name;
  }
  return std::nullopt;
}

// A file test ("-f", "!-e" ...) names a file-system path with no root in front: only the
// request's own file or a path below the document root keeps it inside the site. A fixed
// suffix without "/" adds no segment ($request_filename.gz, $document_root$uri.gz: the
// precompressed-file and minify snippets).
std::optional<std::string> directiveCheckFileTest(const DirectiveEntry& d) {
  if (d.words[0] != "if") return std::nullopt;
  const auto c = directiveCheckCondition(d);
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!directiveCheckFileOp(c[i])) continue;
    const std::string_view operand = i + 1 < c.size() ? c[i + 1] : std::string_view{};
    const auto refs = directiveCheckVariables(operand).value_or(std::vector<DirectiveVariableRef>{});
    auto fixedSuffix = [&](std::size_t from) {
      return operand.find_first_of("/$", from) == std::string_view::npos;
    };
    const bool rootThenURI = refs.size() == 2 && refs[0].name == "document_root" && refs[1].begin == refs[0].end &&
                             (refs[1].name == "uri" || refs[1].name == "document_uri") && fixedSuffix(refs[1].end);
    const bool inSite = !refs.empty() && refs[0].begin == 0 &&
                        ((refs[0].name == "request_filename" && fixedSuffix(refs[0].end)) ||
                         (refs[0].name == "document_root" && refs[0].end < operand.size() &&
                          operand[refs[0].end] == '/') ||
                         rootThenURI);
    if (!inSite) return "file test must stay in the site: " + std::string(operand);
  }
  return std::nullopt;
}

std::optional<std::string> directiveCheckDotSegmentsOf(const std::vector<DirectiveEntry>& all,
                                                       const DirectivePathScope& scope, URISource source,
                                                       std::size_t& budget) {
  const DirectiveCaptureSources sources(all, source, budget);
  for (std::size_t i = 0; i < all.size(); ++i)
    for (const auto& arg : directiveCheckPathArgs(all[i]))
      if (auto r = directiveCheckDotSegments(arg, i, all, scope, sources, source))
        return sources.exhausted() ? std::string(kDirectiveTooComplex) : *r;
  return std::nullopt;
}

}  // namespace hd::nginx

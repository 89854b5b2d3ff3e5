// Every value the panel hands to an agent obeys its field's kind at the client: generated
// from the request records' wire tables, every string field (and every integer field that
// declares a kind) of every request record gets the breaking values of its kind, each
// refused with nothing sent, and a record of legitimate values arrives unchanged. Every value
// is refused with a NUL after a legitimate one too, a list's bad entry standing last, and a
// bounded list one past its bound. A string field without a kind, or a record of the
// operations' headers that is neither listed as sent nor as answered, fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include <boost/json/parse.hpp>
#include <fmt/ranges.h>

#include "agent/client.hpp"
#include "agent/value_kinds.hpp"
#include "fake-agent/fake_agent.hpp"
#include "support/test_env.hpp"

namespace hd::agent {
namespace {

// Sends request records through a real client to a fake agent to see which values the client
// refuses. Each record's wire table is walked into slots, each with a path and setters for one
// field; a probe fills a record with legitimate samples, then spoils one slot at a time on a copy
// and expects a refusal naming that path. Failures are gathered as text and reported together at
// the end. A new kind needs samples, and a new request record needs its name in the sent list and
// a probe call of its own.
const CancelToken noCancel = CancelToken::none();

// A legitimate value of each kind and values that break it (each list ends with nothing the
// kind's bound would refuse alone: the bound has a row of its own per field).
struct KindSamples {
  // Must satisfy its kind completely, because it fills all fields of that kind in the record whose
  // arrival is checked. Kinds used for numbers leave it empty, which also turns off the NUL check.
  std::string legit;
  // Each value is tried alone in a record that is otherwise legitimate. An empty list means the
  // kind has no forbidden text, as for Content, or is tried with numbers instead.
  std::vector<std::string> breaking;
  std::int64_t legitNumber = 0;
  // Used for integer fields. The port samples stand just outside the range at both ends, -1 and
  // 65536.
  std::vector<std::int64_t> breakingNumbers = {};
};

// `n` senders joined by ",": "@d0.example,@d1.example,...".
std::string senderListOf(std::size_t n) {
  // The first entry is written without a comma, so n = 2 gives "@d0.example,@d1.example" and n = 0
  // gives an empty string. Each entry is valid by itself, so a list one entry too long can be
  // refused only for its length.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",@d" : "@d") + std::to_string(i) + ".example";
  return out;
}

// Shared by the filling of legitimate records and by the refusals. The test that probes the
// records first checks that each kind has an entry here, so later lookups with at() find one.
const std::map<ValueKind, KindSamples>& kindSamples() {
  using namespace std::string_literals;
  // Literals holding a NUL carry the "s" suffix, as a plain literal would be cut at the NUL when
  // it becomes a string. Some literals are split before a "b", as in "\x1b" "b": a hex escape
  // takes in all hex digits that follow, and "b" is one. File modes are octal, so 04755 is refused
  // for the bit above the plain 0777 permissions.
  static const std::map<ValueKind, KindSamples> samples = {
      {ValueKind::Word, {"8.2", {"-rf", "a b", "a;b", "a..b", "a\nb", "$(id)", "a:b"}}},
      {ValueKind::Login, {"shop_1", {"--tmpdir=/etc", "a b", "a\nb", "a:b", ".a", "a/b"}}},
      {ValueKind::DNSName,
       {"www.example.org",
        {"a..b", "-a.example", "a b.example", "exa\nmple.org", "a/b", std::string(64, 'a') + ".example", "a.*.example"}}},
      {ValueKind::Host,
       {"imap.example.org",
        {"imap.example.org 10.0.0.5", "imap.example.org\n10.0.0.5", "u@imap.example.org", "imap.example.org:143",
         "imap.example.org/x", "-oProxyCommand=id", "imap.example.org#@10.0.0.5", "1.2.3",
         "0x7f000001", "0x7f.0x1", std::string(64, 'a') + ".example"}}},
      {ValueKind::HostList,
       {"panel.example.org shop.example.net 203.0.113.7",
        {"panel.example.org\nshop.example.net", "panel.example.org  shop.example.net", " panel.example.org",
         "panel.example.org ", "panel.example.org;id", "panel.example.org,shop.example.net", "-x.example",
         "panel.example.org\tshop.example.net", "panel.example.org:443"}}},
      {ValueKind::Address,
       {"203.0.113.7", {"203.0.113.7 x", "1.2.3", "::g", "10.0.0.0/33", "a.example", "2001:db8::/129"}}},
      {ValueKind::Port, {"", {}, 993, {-1, 65536}}},
      {ValueKind::FileMode, {"", {}, 0644, {04755, 0xFFFFFFFFLL}}},
      {ValueKind::URL,
       {"https://git.example.org/acme/site.git",
        {";id", "https://x.example/$(id)", "https://x.example/`id`", "https://x.example/a|sh", "https://x.example/a&&b",
         "https://x.example/'a'", "git@host.example:--upload-pack=touch", "ftp://x.example/a", "file:///etc/passwd",
         "https://-x.example/a", "https://x.example/a b", "https://x.example:99999/a", "ext::sh",
         "fd::17"}}},
      {ValueKind::Secret,
       {"p'\"\\$:x", {"a\nb", "a\rb", "a\0b"s, "a\u2028b", "a\xc2\x85" "b", "\xff\xfe"}}},
      // A plain password keeps its ":" (the agent hashes it); a "{SCHEME}" value is one field
      // of the mail storage's passwd-file.
      {ValueKind::MailPassword,
       {"p'\"\\$:x",
        {"a\nb", "a\u2028b",
         "{PLAIN}x:5000:5000::/var/vmail/other.example/info::userdb_mail=maildir:/var/vmail/other.example/info/Maildir",
         "{SHA512-CRYPT}$6$x$y::::::nopassword", "{SHA512-CRYPT}$6$salt$ha sh", "{SHA512-CRYPT}$6$salt$ha\tsh",
         "{SHA512-CRYPT}plain", "{MD5-CRYPT}$1$salt$h*sh", "{BLF-CRYPT}$2y$10", "{}x", "{A B}x", "{PLAIN}"}}},
      {ValueKind::Base64, {"c2VjcmV0", {"c2V\njcmV0", "not base64!", "c2VjcmV0="}}},
      {ValueKind::Line, {"Hello, world", {"a\nb", "a\0b"s, "a\u2028b", "\xff", "a\x1b[2Jb"}}},
      {ValueKind::Text, {"line one\r\nline two\n\tend", {"a\0b"s, "a\x1b" "b", "a\rb", "\xff"}}},
      {ValueKind::Content, {"<?php echo 1;\n", {}}},
      {ValueKind::Path,
       {"/var/www/customers/shop/example.org/public_html",
        {"/var/www/x\nroot2:x:0:0::/:::", "/a/../b", "/a//b", "/a/./b", "relative", "/a b", "/a:b", "/a$b", "/a%b",
         "/a\\b", "/a#b", "/a\tb", "/a\u2028"}}},
      {ValueKind::RelPath, {"blog/shop", {"../x", "a//b", "a b", "a\nb", "a/./b"}}},
      {ValueKind::FilePath, {"/public_html/My Photo (1).jpg", {"/a/../b", "/a\nb", "/a\0b"s, "\xff"}}},
      {ValueKind::CronSchedule,
       {"*/5 * * * *", {"@reboot\tid\n* * *", "99 jan ? * *", "5-1 * * * *", "*/5  * * * *", "* * * *"}}},
      // As the crontab holds it: a "%" cron would cut at is escaped.
      {ValueKind::CronCommand, {"php cron.php > /tmp/$(date +\\%F).log", {"php a\nid", "php a\rid", "date +%s", "a\\\\%b", "a\0b"s}}},
      {ValueKind::MailAddress,
       {"alice@example.org", {".a@example.org", "a.@example.org", "a..b@example.org", "a@-", "a@...", "a b@example.org"}}},
      // Sent with the domain in ASCII: the legitimate record arrives as encoded.
      {ValueKind::PersonAddress,
       {"o'brien&co@m\u00fcller.example",
        {"j\u00fcrgen@example.org", "a@localhost", "a b@example.org", "a@example.org,b@example.org", "\"a\"@example.org",
         "a@example.org\n", "-", "a@-x.example", "a@1.2.3.4"},
        0,
        {}}},
      // Entries as the alias map reads them: one "key value" line each, joined by a plain ",".
      {ValueKind::MailDestination,
       {"someone@example.org,other@example.net",
        {"root@localhost", "www-data@localhost", "x@127.0.0.1", "x@-", "x@...", "x@mail", "a@example.org,root@localhost",
         "x@shop.localhost", "x@mail.localdomain", "a@example.org,\ninfo@tb.example\t,c@evil.example",
         "a@example.org,\r\ninfo@tb.example", "a@example.org,\vinfo@tb.example", "a@example.org,\finfo@tb.example",
         "a@example.org, b@example.org", "a@example.org,,b@example.org", "a@example.org,"}}},
      {ValueKind::GitRef,
       {"feature/new-shop",
        {"-x", "a;b", "$(id)", "a b", "a..b", "a@{1}", "HEAD", "@", "a\u2028b", "a.lock", "a/.b", "a/b.lock/c", "/a",
         "a/", "a.", "a//b", "a~1", "a^", "a:b", "a?", "a*", "a[b", "a\\b", "a\x7f" "b"}}},
      // Plain text the application's installer encodes for its own configuration.
      {ValueKind::ConfigText, {"Tom & Jerry's \"Best\" Diner: $10 {C:\\}", {"a\nb", "a\rb", "a\0b"s, "a\u2028b", "\xff"}}},
      {ValueKind::ConfigSecret, {"Pa'ss\"wo\\rd1$w{0}<>", {"a\nb", "a\0b"s, "a\u2028b", "\xff"}}},
      {ValueKind::SenderList,
       {"a@x.example,@y.example,*@z.example",
        {"a@x.example\nb@y.example", "a@x.example, @y.example", "a@x.example,,@y.example", "a@x.example,", "x.example",
         "a@", "a@x.example\u2028", "a@x.example;b@y.example", "a@x.example\uff0c@y.example",
         "a b@x.example", "**@x.example", "a@x.example,@-y.example", senderListOf(kMaxSenderListEntries + 1)}}},
      {ValueKind::AppCommand,
       {"node server.js --port 3000 --log=%%Y",
        {"node a.js \\", "node %h/a.js", "node a.js %%%", "a\nb", "a\u2028b", "+/bin/sh -c id", " !/bin/sh -c id",
         "!!node a.js", "@/bin/sh node", "-node a.js", ":node a.js"}}},
      {ValueKind::SieveScript,
       {"require [\"fileinto\", \"variables\", \"vacation\"];\nset \"box\" \"Junk\";\n"
        "if header :contains \"subject\" \"${box}\" { fileinto \"Junk\"; redirect \"copy@example.org\"; }\n"
        "vacation :from \"info@example.org\" :addresses [\"info@example.org\"] \"away\";\n",
        {"require \"vnd.dovecot.pipe\"; pipe \"x\";", "require [\"fileinto\", \"vnd.dovecot.execute\"];",
         "require \"fileinto\"; fileinto \"../../bob/Maildir\";", "require \"fileinto\"; fileinto \"/etc\";",
         "require \"include\"; include :personal \"x\";", "fileinto \"unterminated", "a\0b"s,
         "require [\"fileinto\", \"variables\"]; set \"d\" \".\"; fileinto \"${d}${d}/${d}${d}/other\";",
         "require [\"fileinto\", \"encoded-character\"]; fileinto \"${hex:2e2e}/x\";",
         "require [\"fileinto\", \"regex\", \"variables\"]; if header :regex \"x\" \"(.*)\" { fileinto \"${1}\"; }",
         "require \"fileinto\"; fileinto :copy \"INBOX\" ; fileinto \"${x}\";", "redirect \"root@localhost\";",
         "redirect :copy \"x@127.0.0.1\";", "require \"variables\"; redirect \"${to}\";",
         "require \"vacation\"; vacation :from \"root@localhost\" \"away\";",
         "require [\"vacation\", \"variables\"]; vacation :from \"${f}\" \"away\";",
         "require [\"vacation\", \"variables\"]; vacation :addresses [\"a@example.org\", \"${a}\"] \"away\";"}}},
  };
  return samples;
}

// One kinded value of a request record, reached from the record's root.
struct Slot {
  // Written the way the client names a refused field, with dots between nested records and "[0]"
  // for a list's entry, because the two are compared as strings.
  std::string path;
  Kind kind;
  // Tells which setter is filled: setNumber for integers, otherwise setText. Calling the empty one
  // would throw.
  bool number = false;
  bool list = false;  // a list set to one entry: its refusal names "path[0]"
  // On a list slot this replaces the whole list with the one value; on an optional field it also
  // makes the field present. It is empty for the slot that stands for the bound of a list of
  // records.
  std::function<void(void*, const std::string&)> setText;
  std::function<void(void*, std::int64_t)> setNumber;
  // Lets a bad entry be placed behind good ones, which setText cannot do because it leaves a
  // single entry.
  std::function<void(void*, const std::vector<std::string>&)> setList;  // list slots
  // A list that declares a bound (kind::items): grown to n entries like its first.
  std::function<void(void*, std::size_t)> resize;
};

using Reach = std::function<void*(void*)>;

// Declared ahead because the two templates call each other: a record's fields become slots, and a
// field that is itself a record is walked again.
template <class T>
void slotsOf(std::vector<Slot>& out, const std::string& prefix, Reach reach);

// `R` the record reached, `T` the class declaring the member (R or a base R shares).
template <class R, class T, class M>
void slotOf(std::vector<Slot>& out, const std::string& path, Kind k, Reach reach, M T::*mem) {
  // Finds the field inside whatever root is passed in, so the same slot works on each copy of a
  // record. The untyped pointer is cast to R, the type it was made from, and only then is the
  // member of T applied; casting straight to a base T would be wrong where the base does not lie
  // at the start of R.
  auto at = [reach, mem](void* root) -> M& { return static_cast<R*>(reach(root))->*mem; };
  std::function<void(void*, std::size_t)> grow;
  // Defined only for types with front() and a resize that takes a fill value, so members such as
  // integers still compile. A string meets this condition as well, but its branch below does not
  // use the function.
  if constexpr (requires(M& v) { v.resize(std::size_t{}, v.front()); })
    grow = [at](void* r, std::size_t n) {
      auto& v = at(r);
      // front() of an empty vector is undefined, so an empty list first gets one default entry.
      if (v.empty()) v.resize(1);
      // Kept as a separate copy so that it stays valid while the vector reallocates. Growing a
      // list of one legitimate entry to 5 gives five equal entries, none of them at fault, so only
      // the count can be refused.
      const auto first = v.front();
      v.resize(n, first);
    };
  // The member's type decides which setters the slot gets. Types that match no branch, such as
  // bool or raw bytes, produce no slot and are not probed.
  if constexpr (std::is_same_v<M, std::string>) {
    out.push_back({path, k, false, false, [at](void* r, const std::string& v) { at(r) = v; }, {}, {}, {}});
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    // A list without a declared bound gets a null resize, which is how the probe knows there is no
    // bound to test.
    out.push_back({path, k, false, true, [at](void* r, const std::string& v) { at(r) = {v}; }, {},
                   [at](void* r, const std::vector<std::string>& v) { at(r) = v; }, k.maxItems ? grow : nullptr});
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    // Assigning a string engages the optional, so the field is present in the probed record and
    // its value is checked.
    out.push_back({path, k, false, false, [at](void* r, const std::string& v) { at(r) = v; }, {}, {}, {}});
  } else if constexpr (std::is_same_v<M, std::optional<std::vector<std::string>>>) {
    // The legitimate fill and each breaking value engage the optional with a new list, so no
    // earlier entries remain in it.
    out.push_back({path, k, false, true, [at](void* r, const std::string& v) { at(r) = std::vector<std::string>{v}; },
                   {}, [at](void* r, const std::vector<std::string>& v) { at(r) = v; }, {}});
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    // An integer without a kind is passed over, while a string without one still gets a slot so
    // that it can be reported. The sample is cast to the field's own width: 0xFFFFFFFF becomes -1
    // in a signed 32-bit field.
    if (k.is != ValueKind::None)
      out.push_back({path, k, true, false, {}, [at](void* r, std::int64_t v) { at(r) = static_cast<M>(v); }, {}, {}});
  } else if constexpr (wire::Record<M>) {
    // Passes on a reach that yields the nested record's address from the same root. Nesting to any
    // depth is a chain of such functions, and the path grows along with it.
    slotsOf<M>(out, path, [at](void* r) -> void* { return &at(r); });
  } else if constexpr (requires { typename M::value_type; } && !std::is_same_v<M, wire::Bytes>) {
    using E = typename M::value_type;
    // Only a vector of records is walked here. The slots below address its first entry, which is
    // enough to reach each field of the entry type once.
    if constexpr (wire::Record<E> && std::is_same_v<M, std::vector<E>>) {
      // The bound's slot comes first: the entry slots below fill the first entry it copies.
      if (k.maxItems) out.push_back({path, k, false, false, {}, {}, {}, grow});
      slotsOf<E>(out, path + "[0]", [at](void* r) -> void* {
        auto& v = at(r);
        // The entry is made the first time a slot reaches it, so the order in which the entry's
        // slots are filled does not matter. Later calls find it and change only their own field.
        if (v.empty()) v.resize(1);
        return &v[0];
      });
    }
  }
}

template <class T>
void slotsOf(std::vector<Slot>& out, const std::string& prefix, Reach reach) {
  // The fold over the comma operator visits the wire fields in their declared order. At the root
  // the path is the bare key; below it a dot is put in, so prefix "a[0]" with key "name" gives
  // "a[0].name".
  std::apply([&](const auto&... f) { (slotOf<T>(out, prefix.empty() ? std::string(f.key) : prefix + "." + std::string(f.key), f.kind, reach, f.member), ...); },
             T::wireFields());
}

template <class T>
struct Probe {
  std::vector<Slot> slots;
  // Value-initialised, so fields without a slot hold zero or empty values, not leftover memory,
  // when the record is sent and compared.
  T legit{};
  // Walks the wire table first and then fills the record through the same slots that later break
  // it, so a field cannot be probed without having had a legitimate value.
  Probe() {
    // The root's reach returns its argument as it is; it must be handed a pointer to a T, since
    // slotOf casts it back to that type.
    slotsOf<T>(slots, "", [](void* r) { return r; });
    // A field without a kind has no samples and is filled with an empty string here. It is
    // reported later by the probe, where the record's name is known, instead of failing in the
    // lookup.
    for (const auto& s : slots) fill(legit, s, kindSamples().count(s.kind.is) ? kindSamples().at(s.kind.is) : KindSamples{});
  }
  static void fill(T& rec, const Slot& s, const KindSamples& k) {
    // Such a slot has no text setter, so going on would call an empty function and throw.
    if (s.resize && !s.setText) return;  // a list of records: its entries' slots fill it
    if (s.number) s.setNumber(&rec, k.legitNumber);
    else s.setText(&rec, k.legit);
  }
};

// One object is passed through the probes of all records, so a run lists each fault it finds
// instead of stopping at the first.
struct Refusals {
  std::vector<std::string> problems;
  // Counts refusals that were correct in both error and field. The test needs it above zero, as an
  // empty problem list alone would also result from probing nothing.
  int refused = 0;
};

// Each record type that is sent: the slots' breaking values are refused with nothing sent, the
// legitimate record arrives as encoded.
template <class T>
void probeRecord(const Client& client, fake::FakeAgent& agent, std::string_view name, Refusals& out) {
  Probe<T> p;
  // The agent is shared between records and its log is not cleared, so the checks below compare
  // with this count and not with zero.
  auto sentBefore = agent.requests().size();
  // Takes the complete record, the path that must be named and a readable form of the value for
  // the report; the value itself may hold bytes that cannot be printed.
  auto expectRefused = [&](const T& rec, const std::string& field, const std::string& shown) {
    auto st = client.DoJSON(noCancel, "POST", "/api/v1/kinds-probe", rec, nullptr);
    // Being refused is not enough: the error must be the client's own refusal and must name the
    // spoiled field. A connection failure, or a refusal of some other field, counts as a problem.
    // The status is tested first because a success has no error to read.
    if (st || !st.error().is(kValueRefused) || refusedField(st.error()) != field)
      out.problems.push_back(fmt::format("{}.{}: {:?} not refused as {} ({})", name, field, shown, field,
                                         st ? "sent" : st.error().msg));
    else
      ++out.refused;
  };
  // Sending these at once would add requests to the agent's log and upset both counts below, so
  // they wait until those checks are done.
  std::vector<T> atBound;  // lists filled to their bound, sent after the refusals
  for (const auto& s : p.slots) {
    if (s.resize) {
      // One past the bound is refused naming the list, the bound itself passes.
      T rec = p.legit;
      // For a bound of 100 this sends 101 copies of the legitimate first entry. The refusal has to
      // name the list itself, without an index.
      s.resize(&rec, s.kind.maxItems + 1);
      expectRefused(rec, s.path, fmt::format("{} entries", s.kind.maxItems + 1));
      atBound.push_back(p.legit);
      s.resize(&atBound.back(), s.kind.maxItems);
      // The slot of a list of records ends here, as its entries' fields have slots of their own. A
      // bounded list of strings goes on to have its entries tested too.
      if (!s.setText) continue;
    }
    // Only text slots can get here, because integers without a kind were left out when the slots
    // were made. The rest of the loop is passed over, as there are no samples to try.
    if (s.kind.is == ValueKind::None) {
      out.problems.push_back(fmt::format("{}.{}: string field without a kind", name, s.path));
      continue;
    }
    // Text and number slots share the loops below. The number kinds have no breaking texts and the
    // text kinds no breaking numbers, so the empty setter of a slot is not called. A kind with
    // samples of both sorts would break this.
    const auto& k = kindSamples().at(s.kind.is);
    const std::string field = s.list ? s.path + "[0]" : s.path;
    for (const auto& b : k.breaking) {
      // A new copy for each value keeps the faults apart: with two bad fields in one record the
      // refusal could name the wrong one.
      T rec = p.legit;
      s.setText(&rec, b);
      expectRefused(rec, field, b);
      if (s.setList) {
        // Every entry is checked: the bad one stands last.
        rec = p.legit;
        // Places the bad value at index 2 behind two legitimate ones, so a check that looked only
        // at the first entry would let it through.
        s.setList(&rec, {k.legit, k.legit, b});
        expectRefused(rec, s.path + "[2]", b);
      }
    }
    // A NUL ends a C reader's value early ("203.0.113.7\0x" read as its address): no kind
    // but a file's own bytes takes one, after a legitimate value too.
    if (!s.number && s.kind.is != ValueKind::Content && !k.legit.empty()) {
      T rec = p.legit;
      // The length 2 is needed: built from the bare literal the string would end at the NUL and
      // nothing would be added. The result is the legitimate value, a NUL and an "x".
      const std::string withNUL = k.legit + std::string("\0x", 2);
      s.setText(&rec, withNUL);
      expectRefused(rec, field, k.legit + "\\0x");
    }
    for (auto n : k.breakingNumbers) {
      T rec = p.legit;
      s.setNumber(&rec, n);
      expectRefused(rec, field, std::to_string(n));
    }
    // A bound of 0 means none is declared. With a bound of 64, for example, 65 letters are sent.
    // They may break the kind's form as well, so this shows that an overlong value is refused, but
    // not by which rule.
    if (!s.number && s.kind.max > 0) {
      T rec = p.legit;
      s.setText(&rec, std::string(s.kind.max + 1, 'a'));
      expectRefused(rec, field, fmt::format("{} bytes", s.kind.max + 1));
    }
  }
  // Looked at once after all refusals of the record, and before the legitimate one is sent, so any
  // growth of the log comes from a value that should have been stopped.
  if (agent.requests().size() != sentBefore)
    out.problems.push_back(fmt::format("{}: a refused request reached the agent", name));
  auto st = client.DoJSON(noCancel, "POST", "/api/v1/kinds-probe", p.legit, nullptr);
  // Only a refusal matters here. Whatever else the agent answers to this path is ignored, because
  // the arrival of the body is checked separately below.
  if (!st && st.error().is(kValueRefused)) out.problems.push_back(fmt::format("{}: legitimate values refused: {}", name, st.error().msg));
  auto got = agent.requests();
  // Encoded by the same function family the client's wire form comes from, since some values
  // change on the way: a person's address is sent with its domain in ASCII, so comparing with the
  // sample itself would fail.
  auto want = wire::encodeText(p.legit);
  // Exactly one request must have been added and the last body must match it byte for byte. The
  // encoding is tested for failure before its text is read.
  if (got.size() != sentBefore + 1 || !want || got.back().body != *want)
    out.problems.push_back(fmt::format("{}: legitimate values did not arrive unchanged", name));
  // Completes the boundary test: the bound itself passes where one entry more was refused. Only
  // the client's refusal counts, not the agent's answer.
  for (const auto& rec : atBound) {
    auto at = client.DoJSON(noCancel, "POST", "/api/v1/kinds-probe", rec, nullptr);
    if (!at && at.error().is(kValueRefused))
      out.problems.push_back(fmt::format("{}: a list at its bound refused: {}", name, at.error().msg));
  }
}


// The records of the operations' headers only decoded from answers: they carry no kinds.
const std::set<std::string>& answerRecords() {
  // Names stand here as the headers spell the struct, without a namespace, because they are
  // compared with what a regular expression finds in the source text. Putting a request record
  // here would excuse it from the check of its kinds.
  static const std::set<std::string> names = {
      "JoomlaInstallResponse",
      "JoomlaLoginResponse",
      "JoomlaResetPasswordResponse",
      "JoomlaExtension",
      "JoomlaTemplate",
      "JoomlaDetails",
      "PSInstallResponse",
      "PSScanResult",
      "PSDetails",
      "PSModule",
      "PSAutoLoginResponse",
      "WAFLogEntry",
      "WAFLogsResponse",
      "WAFExclusionsResponse",
      "ExportedDump",
      "Key",
      "Member",
      "DBUser",
      "PhpMyAdminSSOUser",
      "DNSZone",
      "DNSSECStatus",
      "PDNSConfig",
      "ObtainWildcardSSLResponse",
      "CertInfo",
      "SSLCertPEM",
      "BackupSnapshot",
      "RunBackupResponse",
      "BackupBrowseEntry",
      "BackupRestoreResponse",
      "FileEntry",
      "LogTailResponse",
      "LogRotationEntry",
      "MailboxUsageResult",
      "MigrateMailboxResponse",
      "MigrateStatusResponse",
      "DKIMKeyResult",
      "RunSiteCLIResponse",
      "ComposerStatus",
      "ComposerRunResult",
      "OPcacheStatus",
      "TrafficData",
      "GitStatus",
      "GitCommit",
      "NginxValidation",
      "SystemCPU",
      "SystemMemory",
      "SystemDisk",
      "SystemLoad",
      "SystemMetrics",
      "ServiceStatus",
      "Fail2banStatus",
      "Fail2banJail",
      "DetectedIP",
      "OrphanEntry",
      "SecurityAuditCheck",
      "RunCommandOutput",
      "PackageVersions",
      "SystemLogEntry",
      "SystemLogsResult",
      "WPPlugin",
      "WPDetails",
      "WPInstallResponse",
      "WPLoginResponse",
      "WPResetPasswordResponse",
      "WPMigrateResult"};
  return names;
}

// Tells the header scan that a record is accounted for as sent. The probing itself does not read
// this set, so a name added here goes together with a probe call in the test below.
const std::set<std::string>& sentRecords() {
  // Holds the names as declared in the headers. The App entries are the bodies shared by two
  // applications; they are probed under their WP and Joomla names, such as WPCloneRequest and
  // JoomlaCloneRequest for AppCloneRequest.
  static const std::set<std::string> names = {
      "JoomlaDetailsRequest",
      "JoomlaInstallRequest",
      "JoomlaUpdateRequest",
      "JoomlaExtensionActionRequest",
      "PSDetailsRequest",
      "PSScanRequest",
      "PSInstallRequest",
      "CreateDatabaseRequest",
      "DeleteDatabaseRequest",
      "CreateDBUserRequest",
      "UpdateDBUserGrantsRequest",
      "ResetDBUserPasswordRequest",
      "ImportDatabaseViaSSHRequest",
      "CreateFTPAccountRequest",
      "ChangeFTPPasswordRequest",
      "DNSRecord",
      "DNSRRset",
      "CreateZoneRequest",
      "PatchRecordsRequest",
      "DNSSetDNSSECRequest",
      "ObtainSSLRequest",
      "ObtainWildcardSSLRequest",
      "RevokeSSLRequest",
      "InstallCustomSSLRequest",
      "InstallServerSSLRequest",
      "InstallServerSSLCustomRequest",
      "RunBackupRequest",
      "BackupSnapshotsRequest",
      "BackupBrowseRequest",
      "BackupRestoreRequest",
      "TestBackupConnectionRequest",
      "FMWriteRequest",
      "FMMkdirRequest",
      "FMRenameRequest",
      "FMChmodRequest",
      "CreateMailboxRequest",
      "ChangeMailboxPasswordRequest",
      "UpdateMailboxQuotaRequest",
      "CreateForwarderRequest",
      "CreateCatchAllRequest",
      "MigrateMailboxRequest",
      "WriteSieveScriptRequest",
      "ImportRoundcubeDataRequest",
      "SetAutoresponderRequest",
      "DomainSpamSettingsRequest",
      "RBLEntry",
      "SetMailRateLimitRequest",
      "CreateSiteRequest",
      "ReconfigureSiteRequest",
      "CreateRedirectVhostRequest",
      "RunSiteCLIRequest",
      "UpdatePHPConfigRequest",
      "InstallCronJobRequest",
      "HtpasswdUser",
      "CreateHtpasswdRequest",
      "CreateErrorDocRequest",
      "SetDiskQuotaRequest",
      "CreateSliceRequest",
      "GitInitRequest",
      "ScreenshotSite",
      "NginxDirectives",
      "PHPVersionInstallRequest",
      "ApplyRolesRequest",
      "ListOrphansRequest",
      "RsyncRequest",
      "CourierConvertRequest",
      "Fail2banUpdateJailRequest",
      "MySQLRemote",
      "MailInboundWhitelistRequest",
      "RestoreNodeRequest",
      "WPDetailsRequest",
      "WPInstallRequest",
      "WPUpdateRequest",
      "WPPluginActionRequest",
      "WPSearchReplaceRequest",
      "ChangeDatabasePasswordRequest",
      "PhpMyAdminSSORequest",
      "SignonTokenRequest",
      "FMPathsRequest",
      "DKIMKeyRequest",
      "MailSNIRequest",
      "GatewayUserRequest",
      "GatewayTransportRequest",
      "GatewayProxyMapRequest",
      "SiteDomainRequest",
      "HtpasswdDeleteRequest",
      "ErrorDocDeleteRequest",
      "WebStatsRequest",
      "Fail2banUnbanRequest",
      "OrphanCleanupRequest",
      "RunCommandRequest",
      "HostnameRequest",
      "TimezoneRequest",
      "SecurityFixRequest",
      "DeleteStagingRequest",
      "AppSwitchRequest",
      "AppSQLImportRequest",
      "AppUserPasswordRequest",
      "AppHardenRequest",
      "AppCommandRequest",
      "AppCloneRequest",
      "AppPushRequest",
      "WPZipRequest",
      "WPCreateUserRequest",
      "WPDeleteUserRequest",
      "WPCacheSetupRequest",
      "WPRollbackCoreRequest",
      "JoomlaTemplateRequest",
      "JoomlaCreateUserRequest",
      "JoomlaUserRequest",
      "JoomlaLanguageRequest"};
  return names;
}

// Reads the headers as text, since the program cannot list its own types. It therefore needs the
// source tree at run time and depends on how the structs are laid out there.
TEST(AgentValueKinds, EveryRecordOfTheOperationsIsListedAsSentOrAnswered) {
  std::set<std::string> unlisted;
  // Each entry names one header, so "dns" stands for src/agent/ops_dns.hpp. A new operations
  // header has to be added here, or its records are not looked at.
  for (std::string area : {"apps", "databases", "dns", "files", "mail", "sites", "system", "wordpress", "base", "call"}) {
    std::ifstream in(std::string(test::sourceDir()) + "/src/agent/ops_" + area + ".hpp");
    ASSERT_TRUE(in) << area;
    std::stringstream text;
    text << in.rdbuf();
    const std::string src = text.str();
    // Records that build on another's members ("struct R : Base {") and templates too.
    static const std::regex structName(R"(\nstruct (\w+)[^{;\n]*\{)");
    // The pattern wants "struct" right after a line break and the opening brace on the same line.
    // From "struct R : Base {" it takes R; a forward declaration stops at its semicolon, and an
    // indented struct inside another is not matched.
    for (auto it = std::sregex_iterator(src.begin(), src.end(), structName); it != std::sregex_iterator(); ++it) {
      auto n = (*it)[1].str();
      // Collected in a set so that one run names all unlisted records, sorted and without repeats.
      if (!sentRecords().count(n) && !answerRecords().count(n)) unlisted.insert(n);
    }
  }
  EXPECT_TRUE(unlisted.empty()) << "records neither probed as sent nor listed as answers: "
                                << fmt::format("{}", fmt::join(unlisted, ", "));
}

// One agent and one client serve all the probes, which run one after another because each of them
// compares counts in the agent's shared log.
TEST(AgentValueKinds, EveryStringFieldOfEveryRequestRefusesWhatBreaksItsKindBeforeSending) {
  // Stops before any probe when a kind has no samples; otherwise the lookup with at() would throw
  // in the middle of a record and say less.
  for (auto k : allValueKinds()) ASSERT_TRUE(kindSamples().count(k)) << "no samples for kind " << valueKindName(k);
  fake::Options o;
  // The client below is given the same token, so that the legitimate records are not turned away
  // for their authorisation.
  o.token = "kinds-token";
  auto agent = fake::FakeAgent::start(o);
  ASSERT_TRUE(agent) << agent.error().msg;
  auto client = NewClient((*agent)->baseURL(), "kinds-token", "");
  Refusals out;
  auto& a = *agent;
  // The name is passed as text beside the type because it appears only in messages; a mismatch
  // would not fail but would point the report at the wrong record. The order of the calls does not
  // matter.
  probeRecord<JoomlaDetailsRequest>(*client, *a, "JoomlaDetailsRequest", out);
  probeRecord<JoomlaInstallRequest>(*client, *a, "JoomlaInstallRequest", out);
  probeRecord<JoomlaUpdateRequest>(*client, *a, "JoomlaUpdateRequest", out);
  probeRecord<JoomlaExtensionActionRequest>(*client, *a, "JoomlaExtensionActionRequest", out);
  probeRecord<PSDetailsRequest>(*client, *a, "PSDetailsRequest", out);
  probeRecord<PSScanRequest>(*client, *a, "PSScanRequest", out);
  probeRecord<PSInstallRequest>(*client, *a, "PSInstallRequest", out);
  probeRecord<CreateDatabaseRequest>(*client, *a, "CreateDatabaseRequest", out);
  probeRecord<DeleteDatabaseRequest>(*client, *a, "DeleteDatabaseRequest", out);
  probeRecord<CreateDBUserRequest>(*client, *a, "CreateDBUserRequest", out);
  probeRecord<UpdateDBUserGrantsRequest>(*client, *a, "UpdateDBUserGrantsRequest", out);
  probeRecord<ResetDBUserPasswordRequest>(*client, *a, "ResetDBUserPasswordRequest", out);
  probeRecord<ImportDatabaseViaSSHRequest>(*client, *a, "ImportDatabaseViaSSHRequest", out);
  probeRecord<CreateFTPAccountRequest>(*client, *a, "CreateFTPAccountRequest", out);
  probeRecord<ChangeFTPPasswordRequest>(*client, *a, "ChangeFTPPasswordRequest", out);
  probeRecord<DNSRecord>(*client, *a, "DNSRecord", out);
  probeRecord<DNSRRset>(*client, *a, "DNSRRset", out);
  probeRecord<CreateZoneRequest>(*client, *a, "CreateZoneRequest", out);
  probeRecord<PatchRecordsRequest>(*client, *a, "PatchRecordsRequest", out);
  probeRecord<DNSSetDNSSECRequest>(*client, *a, "DNSSetDNSSECRequest", out);
  probeRecord<ObtainSSLRequest>(*client, *a, "ObtainSSLRequest", out);
  probeRecord<ObtainWildcardSSLRequest>(*client, *a, "ObtainWildcardSSLRequest", out);
  probeRecord<RevokeSSLRequest>(*client, *a, "RevokeSSLRequest", out);
  probeRecord<InstallCustomSSLRequest>(*client, *a, "InstallCustomSSLRequest", out);
  probeRecord<InstallServerSSLRequest>(*client, *a, "InstallServerSSLRequest", out);
  probeRecord<InstallServerSSLCustomRequest>(*client, *a, "InstallServerSSLCustomRequest", out);
  probeRecord<RunBackupRequest>(*client, *a, "RunBackupRequest", out);
  probeRecord<BackupSnapshotsRequest>(*client, *a, "BackupSnapshotsRequest", out);
  probeRecord<BackupBrowseRequest>(*client, *a, "BackupBrowseRequest", out);
  probeRecord<BackupRestoreRequest>(*client, *a, "BackupRestoreRequest", out);
  probeRecord<TestBackupConnectionRequest>(*client, *a, "TestBackupConnectionRequest", out);
  probeRecord<FMWriteRequest>(*client, *a, "FMWriteRequest", out);
  probeRecord<FMMkdirRequest>(*client, *a, "FMMkdirRequest", out);
  probeRecord<FMRenameRequest>(*client, *a, "FMRenameRequest", out);
  probeRecord<FMChmodRequest>(*client, *a, "FMChmodRequest", out);
  probeRecord<CreateMailboxRequest>(*client, *a, "CreateMailboxRequest", out);
  probeRecord<ChangeMailboxPasswordRequest>(*client, *a, "ChangeMailboxPasswordRequest", out);
  probeRecord<UpdateMailboxQuotaRequest>(*client, *a, "UpdateMailboxQuotaRequest", out);
  probeRecord<CreateForwarderRequest>(*client, *a, "CreateForwarderRequest", out);
  probeRecord<CreateCatchAllRequest>(*client, *a, "CreateCatchAllRequest", out);
  probeRecord<MigrateMailboxRequest>(*client, *a, "MigrateMailboxRequest", out);
  probeRecord<WriteSieveScriptRequest>(*client, *a, "WriteSieveScriptRequest", out);
  probeRecord<ImportRoundcubeDataRequest>(*client, *a, "ImportRoundcubeDataRequest", out);
  probeRecord<SetAutoresponderRequest>(*client, *a, "SetAutoresponderRequest", out);
  probeRecord<DomainSpamSettingsRequest>(*client, *a, "DomainSpamSettingsRequest", out);
  // Probed as a body of its own, where the field path has no index. UpdateRBLConfig sends these
  // records in a list, and the indexed paths are covered by the test of list bodies.
  probeRecord<RBLEntry>(*client, *a, "RBLEntry", out);
  probeRecord<SetMailRateLimitRequest>(*client, *a, "SetMailRateLimitRequest", out);
  probeRecord<CreateSiteRequest>(*client, *a, "CreateSiteRequest", out);
  probeRecord<ReconfigureSiteRequest>(*client, *a, "ReconfigureSiteRequest", out);
  probeRecord<CreateRedirectVhostRequest>(*client, *a, "CreateRedirectVhostRequest", out);
  probeRecord<RunSiteCLIRequest>(*client, *a, "RunSiteCLIRequest", out);
  probeRecord<UpdatePHPConfigRequest>(*client, *a, "UpdatePHPConfigRequest", out);
  probeRecord<InstallCronJobRequest>(*client, *a, "InstallCronJobRequest", out);
  probeRecord<HtpasswdUser>(*client, *a, "HtpasswdUser", out);
  probeRecord<CreateHtpasswdRequest>(*client, *a, "CreateHtpasswdRequest", out);
  probeRecord<CreateErrorDocRequest>(*client, *a, "CreateErrorDocRequest", out);
  probeRecord<SetDiskQuotaRequest>(*client, *a, "SetDiskQuotaRequest", out);
  probeRecord<CreateSliceRequest>(*client, *a, "CreateSliceRequest", out);
  probeRecord<GitInitRequest>(*client, *a, "GitInitRequest", out);
  probeRecord<ScreenshotSite>(*client, *a, "ScreenshotSite", out);
  probeRecord<NginxDirectives>(*client, *a, "NginxDirectives", out);
  probeRecord<PHPVersionInstallRequest>(*client, *a, "PHPVersionInstallRequest", out);
  probeRecord<ApplyRolesRequest>(*client, *a, "ApplyRolesRequest", out);
  probeRecord<ListOrphansRequest>(*client, *a, "ListOrphansRequest", out);
  probeRecord<RsyncRequest>(*client, *a, "RsyncRequest", out);
  probeRecord<CourierConvertRequest>(*client, *a, "CourierConvertRequest", out);
  probeRecord<Fail2banUpdateJailRequest>(*client, *a, "Fail2banUpdateJailRequest", out);
  probeRecord<MySQLRemote>(*client, *a, "MySQLRemote", out);
  probeRecord<MailInboundWhitelistRequest>(*client, *a, "MailInboundWhitelistRequest", out);
  probeRecord<RestoreNodeRequest>(*client, *a, "RestoreNodeRequest", out);
  probeRecord<WPDetailsRequest>(*client, *a, "WPDetailsRequest", out);
  probeRecord<WPInstallRequest>(*client, *a, "WPInstallRequest", out);
  probeRecord<WPUpdateRequest>(*client, *a, "WPUpdateRequest", out);
  probeRecord<WPPluginActionRequest>(*client, *a, "WPPluginActionRequest", out);
  probeRecord<WPSearchReplaceRequest>(*client, *a, "WPSearchReplaceRequest", out);
  probeRecord<ChangeDatabasePasswordRequest>(*client, *a, "ChangeDatabasePasswordRequest", out);
  probeRecord<PhpMyAdminSSORequest>(*client, *a, "PhpMyAdminSSORequest", out);
  probeRecord<SignonTokenRequest>(*client, *a, "SignonTokenRequest", out);
  probeRecord<FMPathsRequest>(*client, *a, "FMPathsRequest", out);
  probeRecord<DKIMKeyRequest>(*client, *a, "DKIMKeyRequest", out);
  probeRecord<MailSNIRequest>(*client, *a, "MailSNIRequest", out);
  probeRecord<GatewayUserRequest>(*client, *a, "GatewayUserRequest", out);
  probeRecord<GatewayTransportRequest>(*client, *a, "GatewayTransportRequest", out);
  probeRecord<GatewayProxyMapRequest>(*client, *a, "GatewayProxyMapRequest", out);
  probeRecord<SiteDomainRequest>(*client, *a, "SiteDomainRequest", out);
  probeRecord<HtpasswdDeleteRequest>(*client, *a, "HtpasswdDeleteRequest", out);
  probeRecord<ErrorDocDeleteRequest>(*client, *a, "ErrorDocDeleteRequest", out);
  probeRecord<WebStatsRequest>(*client, *a, "WebStatsRequest", out);
  probeRecord<Fail2banUnbanRequest>(*client, *a, "Fail2banUnbanRequest", out);
  probeRecord<OrphanCleanupRequest>(*client, *a, "OrphanCleanupRequest", out);
  probeRecord<RunCommandRequest>(*client, *a, "RunCommandRequest", out);
  probeRecord<HostnameRequest>(*client, *a, "HostnameRequest", out);
  probeRecord<TimezoneRequest>(*client, *a, "TimezoneRequest", out);
  probeRecord<SecurityFixRequest>(*client, *a, "SecurityFixRequest", out);
  probeRecord<DeleteStagingRequest>(*client, *a, "DeleteStagingRequest", out);
  // The bodies WordPress and Joomla share, as each sends them.
  probeRecord<WPSwitchRequest>(*client, *a, "WPSwitchRequest", out);
  // Each application's form is a type of its own and is probed separately, so fields or kinds that
  // differ between the two are both covered.
  probeRecord<JoomlaSwitchRequest>(*client, *a, "JoomlaSwitchRequest", out);
  probeRecord<WPSQLImportRequest>(*client, *a, "WPSQLImportRequest", out);
  probeRecord<JoomlaSQLImportRequest>(*client, *a, "JoomlaSQLImportRequest", out);
  probeRecord<WPUserPasswordRequest>(*client, *a, "WPUserPasswordRequest", out);
  probeRecord<JoomlaUserPasswordRequest>(*client, *a, "JoomlaUserPasswordRequest", out);
  probeRecord<WPHardenRequest>(*client, *a, "WPHardenRequest", out);
  probeRecord<JoomlaHardenRequest>(*client, *a, "JoomlaHardenRequest", out);
  probeRecord<WPCommandRequest>(*client, *a, "WPCommandRequest", out);
  probeRecord<JoomlaCommandRequest>(*client, *a, "JoomlaCommandRequest", out);
  probeRecord<WPCloneRequest>(*client, *a, "WPCloneRequest", out);
  probeRecord<JoomlaCloneRequest>(*client, *a, "JoomlaCloneRequest", out);
  probeRecord<WPPushRequest>(*client, *a, "WPPushRequest", out);
  probeRecord<JoomlaPushRequest>(*client, *a, "JoomlaPushRequest", out);
  probeRecord<WPZipRequest>(*client, *a, "WPZipRequest", out);
  probeRecord<WPCreateUserRequest>(*client, *a, "WPCreateUserRequest", out);
  probeRecord<WPDeleteUserRequest>(*client, *a, "WPDeleteUserRequest", out);
  probeRecord<WPCacheSetupRequest>(*client, *a, "WPCacheSetupRequest", out);
  probeRecord<WPRollbackCoreRequest>(*client, *a, "WPRollbackCoreRequest", out);
  probeRecord<JoomlaTemplateRequest>(*client, *a, "JoomlaTemplateRequest", out);
  probeRecord<JoomlaCreateUserRequest>(*client, *a, "JoomlaCreateUserRequest", out);
  probeRecord<JoomlaUserRequest>(*client, *a, "JoomlaUserRequest", out);
  probeRecord<JoomlaLanguageRequest>(*client, *a, "JoomlaLanguageRequest", out);
  // Prints one problem per line, each beginning with its record's name, so a single run shows all
  // the fields to look at.
  EXPECT_TRUE(out.problems.empty()) << fmt::format("{}", fmt::join(out.problems, "\n"));
  // Guards against an empty success, for example if the walk over the wire tables produced no
  // slots at all.
  EXPECT_GT(out.refused, 0);
}

// Bodies that are lists: a list of records is walked entry by entry, a plain list of strings
// is checked against the kind its operation gives it (or refused when it has none); the bad
// entry stands last, nothing of a refused body reaches the agent, the controls arrive.
TEST(AgentValueKinds, ListBodiesAreCheckedEntryByEntry) {
  auto agent = fake::FakeAgent::start({.token = "kinds-token"});
  ASSERT_TRUE(agent) << agent.error().msg;
  auto client = NewClient((*agent)->baseURL(), "kinds-token", "");
  const RBLEntry rbl{"zen", "Spamhaus", "zen.spamhaus.org", "RBL_ZEN", true};
  RBLEntry bad = rbl;
  // The line break would start a second line of its own if the value were written into a
  // configuration file, which is what the field's kind has to prevent.
  bad.RBL = "zen.spamhaus.org\nrbl_servers = evil.example";
  struct Case {
    std::string name;
    std::function<Status()> call;
    // Either a bare index, when the body itself is the list, or the list's key with an index, when
    // the operation wraps it in a record: "[2].rbl" against "emails[1]".
    std::string field;  // the refused entry; "" for a control
  };
  // This operation returns a result and not a plain status, so the wrapper drops the value and
  // passes on the error unchanged, which keeps the refused field readable.
  auto usage = [&](std::vector<std::string> addresses) -> Status {
    auto r = client->GetMailboxUsage(noCancel, addresses);
    if (!r) return std::unexpected(r.error());
    return ok();
  };
  // The calls capture the client and the two entries by reference and run within this test, while
  // those still exist. The controls show that the same operations let good lists through; the one
  // for certificate names also contains a wildcard.
  const std::vector<Case> cases = {
      {"records", [&] { return client->DoJSON(noCancel, "POST", "/api/v1/kinds-probe", std::vector{rbl, rbl, bad}, nullptr); },
       "[2].rbl"},
      {"block lists", [&] { return client->UpdateRBLConfig(noCancel, {rbl, bad}); }, "[1].rbl"},
      {"strings without a kind",
       [&] { return client->DoJSON(noCancel, "POST", "/api/v1/kinds-probe", std::vector<std::string>{"a"}, nullptr); },
       "[0]"},
      {"mailbox usage",
       [&] { return usage({"a@example.org", "b@example.org\nc@example.org"}); },
       "emails[1]"},
      {"certificate names",
       [&] { return client->ReconcileMailSNI(noCancel, {"example.org", "shop.example.org", "x.example.org;id"}); },
       "domains[2]"},
      {"control: records", [&] { return client->UpdateRBLConfig(noCancel, {rbl, rbl}); }, ""},
      {"control: mailbox usage",
       [&] { return usage({"a@example.org", "b@example.org"}); }, ""},
      {"control: certificate names", [&] { return client->ReconcileMailSNI(noCancel, {"example.org", "*.example.org"}); }, ""},
  };
  for (const auto& tc : cases) {
    (*agent)->clearRequests();
    // The log was cleared just before, so the counts below belong to this call alone.
    auto st = tc.call();
    if (tc.field.empty()) {
      // Any outcome but the client's refusal is accepted, because the agent's answer is not the
      // point. The message is read only when the expectation fails, and then the status does hold
      // an error.
      EXPECT_FALSE(!st && st.error().is(kValueRefused)) << tc.name << ": " << st.error().msg;
      // Shows that the good list really left the client, so the refusals of the other cases are
      // not caused by a call that sends nothing anyway.
      EXPECT_EQ((*agent)->requests().size(), 1u) << tc.name;
      continue;
    }
    // Ends the test if the call succeeded, since the lines below read the error.
    ASSERT_FALSE(st) << tc.name;
    EXPECT_TRUE(st.error().is(kValueRefused)) << tc.name << ": " << st.error().msg;
    // The index must be that of the last entry, which shows that the entries before it were looked
    // at and passed.
    EXPECT_EQ(refusedField(st.error()), tc.field) << tc.name << ": " << st.error().msg;
    // Empty means that not even the good entries in front of the bad one were sent: the list is
    // refused as a whole.
    EXPECT_TRUE((*agent)->requests().empty()) << tc.name;
  }
}

}  // namespace
}  // namespace hd::agent

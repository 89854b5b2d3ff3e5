#include "agent/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/answer_bound.hpp"
#include "agent/server_bound.hpp"
#include "agent/site_user.hpp"
#include "core/crypto.hpp"
#include "core/linux_user.hpp"
#include "core/request_scope.hpp"
#include "core/thread_holds.hpp"

namespace hd::agent {

namespace {

constexpr std::size_t kHighWater = 256 * 1024;        // buffered answer bytes before the transfer pauses
constexpr std::size_t kDrainLimit = 256 * 1024;       // unread rest drained to keep a connection
constexpr std::chrono::milliseconds kDrainTime{250};  // ... within this time
constexpr std::size_t kMaxIdleHandles = 32;
constexpr std::chrono::milliseconds kProbeTimeout{10'000};

constexpr std::chrono::seconds kHostEntryTTL{30};

std::atomic<HostResolveEntry> gHostResolveEntry{nullptr};
std::atomic<std::int64_t> gShortLimitMs{kShortTimeout.count()};
std::atomic<std::int64_t> gIdleLimitMs{kIdleTimeout.count()};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct ParsedURL {
  std::string scheme;
  std::string host;     // as written, without IPv6 brackets
  std::string hostRaw;  // as written, brackets kept
  std::string dialHost;  // curl's normalised form, brackets and zone kept: what is dialled
  std::string port;     // empty when the address names none
};

// The host part of an address as written, escapes kept. curl's own host is normalised
// ("127.1" and "0x7f.0.0.1" become "127.0.0.1", "[0::1]" becomes "[::1]", a zone id is
// dropped, "%6c" is decoded), which would widen the loopback exemption beyond its exact names.
std::string writtenHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  auto auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.starts_with('[')) {
    auth = auth.substr(0, auth.find(']') + 1);
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    auth = auth.substr(0, colon);
  }
  return std::string(auth);
}

Result<ParsedURL> parseURL(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return fail("invalid NUL byte in URL");
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  std::string s(url);
  ParsedURL out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return fail(curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string r;
    if (curl_url_get(u, p, &v, 0) == CURLUE_OK && v) r = v;
    curl_free(v);
    return r;
  };
  out.scheme = part(CURLUPART_SCHEME);
  out.dialHost = part(CURLUPART_HOST);
  if (auto zone = part(CURLUPART_ZONEID); !zone.empty() && out.dialHost.ends_with(']'))
    out.dialHost.insert(out.dialHost.size() - 1, "%25" + zone);
  out.port = part(CURLUPART_PORT);
  curl_url_cleanup(u);
  out.hostRaw = writtenHost(url);
  out.host = out.hostRaw;
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Exactly these spellings: "LOCALHOST" or 127.0.0.2 are checked like any other host.
bool isLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

bool validHeaderValue(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::optional<Error> cancelError(const CancelToken& c) {
  if (!c.cancelled()) return std::nullopt;
  if (auto d = c.deadline(); d && std::chrono::steady_clock::now() >= *d) return Error("context deadline exceeded");
  return Error("context canceled");
}

// The scheme of an address that is a valid request target but names no HTTP scheme: ""
// for a relative one (an empty base address), "localhost" for "localhost:50000/x". Such a
// request is built and then fails to be sent; nullopt when the address starts with a
// scheme of the usual form (or is malformed), which the URL parser judges.
std::optional<std::string> unusableScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    unsigned char c = url[i];
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c != ':') {
      // No scheme: a relative address, unless its first segment holds a colon ("[::1]:1/x").
      auto first = url.substr(0, url.find('/'));
      if (first.find(':') != std::string_view::npos) return std::nullopt;
      return std::string();
    }
    if (i == 0 || url.substr(i + 1).starts_with("//")) return std::nullopt;
    return std::string(url.substr(0, i));
  }
  return std::string();
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Lets a cancelling thread interrupt curl_multi_poll of a handle that may already be gone.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
};

// One easy handle with the multi handle that owns its connection cache. A handle serves one
// exchange at a time; the connections it keeps open are reused by its next exchanges.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  const TLSConfig* tls = nullptr;  // the transport's, which outlives its handles
  bool added = false;

  // State of the current exchange.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headerList = nullptr;
  curl_slist* resolveList = nullptr;
  std::string body;
  BodyReader reader;
  std::optional<Error> readerError;
  std::string pinError;
  int prereqCalls = 0;
  bool repeatRefused = false;
  int status = 0;
  Headers headers;
  bool headersDone = false;
  std::string buf;
  std::size_t pos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // The idle class: bytes moved when last looked at, and when that count last changed.
  std::chrono::milliseconds idleLimit{0};
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point lastMove{};

  Handle() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    waker->multi = multi;
  }
  ~Handle() {
    if (added) curl_multi_remove_handle(multi, easy);
    {
      std::lock_guard lk(waker->mu);
      waker->multi = nullptr;
    }
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headerList);
    curl_slist_free_all(resolveList);
  }
  bool usable() const { return multi && easy; }

  void resetExchange() {
    errbuf[0] = '\0';
    curl_slist_free_all(headerList);
    headerList = nullptr;
    curl_slist_free_all(resolveList);
    resolveList = nullptr;
    body.clear();
    reader = nullptr;
    readerError.reset();
    pinError.clear();
    prereqCalls = 0;
    repeatRefused = false;
    status = 0;
    headers.clear();
    headersDone = false;
    buf.clear();
    pos = 0;
    paused = false;
    done = false;
    result = CURLE_OK;
    idleLimit = std::chrono::milliseconds(0);
    moved = 0;
  }

  std::string transferError() const {
    if (repeatRefused) return "connection closed by the agent before it answered";
    if (!pinError.empty()) return pinError;
    if (readerError) return readerError->msg;
    if (errbuf[0]) return errbuf;
    return curl_easy_strerror(result);
  }
};

namespace {

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Handle*>(ud);
  size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx interim answer, too) starts a new header block.
    h->headers.clear();
    h->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      h->status = code;
    }
    return len;
  }
  if (line.empty()) {
    if (h->status >= 200) h->headersDone = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

size_t onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Handle*>(ud);
  size_t len = size * n;
  if (h->pos == h->buf.size()) {
    h->buf.clear();
    h->pos = 0;
  }
  if (h->buf.size() - h->pos >= kHighWater) {
    h->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again after the pause
  }
  h->buf.append(p, len);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* ud) {
  auto* h = static_cast<Handle*>(ud);
  auto r = h->reader(buf, size * n);
  if (!r) {
    h->readerError = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// curl silently re-sends a request whose reused connection died before any answer; the
// agent may have acted on it already, so a second attempt is refused.
int onPrereq(void* ud, char*, char*, int, int) {
  auto* h = static_cast<Handle*>(ud);
  if (++h->prereqCalls > 1) {
    h->repeatRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Replaces chain and host-name verification: the leaf's DER digest must equal the pin.
int verifyPin(X509_STORE_CTX* store, void* arg) {
  auto* h = static_cast<Handle*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    h->pinError = "agent TLS: no certificate presented";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf, &der);
  std::string digest;
  if (n > 0) digest = crypto::sha256Hex(std::string_view(reinterpret_cast<const char*>(der), n));
  OPENSSL_free(der);
  if (digest != h->tls->pin) {
    h->pinError = fmt::format("agent TLS: certificate fingerprint mismatch (expected {})", h->tls->pin);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Runs after curl configured the connection's SSL_CTX and before the handshake.
CURLcode onSSLContext(CURL*, void* sslctx, void* ud) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPin, ud);
  return CURLE_OK;
}

}  // namespace

class Transport {
 public:
  Transport(std::string baseURL, TLSConfig tls) : baseURL_(std::move(baseURL)), tls_(std::move(tls)) {}

  const TLSConfig& tls() const { return tls_; }

  std::unique_ptr<Handle> acquire() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->tls = &tls_;
    return h;
  }

  void release(std::unique_ptr<Handle> h) {
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

  // The pinning entry of the agent's host through the start-up's host lookup, kept for
  // kHostEntryTTL; "" when none is set or the host is an address literal.
  Result<std::string> hostEntry(const CancelToken& cancel, const std::string& host, const std::string& port) {
    auto fn = gHostResolveEntry.load();
    if (!fn) return std::string();
    {
      std::lock_guard lk(mu_);
      if (!entry_.empty() && std::chrono::steady_clock::now() < entryExpires_) return entry_;
    }
    auto got = fn(cancel, host, port);
    if (!got) return got;
    std::lock_guard lk(mu_);
    entry_ = *got;
    entryExpires_ = std::chrono::steady_clock::now() + kHostEntryTTL;
    return got;
  }

 private:
  std::string baseURL_;
  TLSConfig tls_;
  std::mutex mu_;
  std::string entry_;
  std::chrono::steady_clock::time_point entryExpires_;
  std::vector<std::unique_ptr<Handle>> idle_;  // most recently used last: its connection is warm
};

class Exchange {
 public:
  Exchange(std::shared_ptr<Transport> t, std::unique_ptr<Handle> h, CancelToken c)
      : transport(std::move(t)), handle(std::move(h)), cancel(std::move(c)) {}
  ~Exchange() { finish(); }

  // Drives the transfer until `pred` holds, it ends, the token fires or `limit` passes; in
  // the idle class also until nothing moved for its limit. Only time spent here counts as
  // idle: a reader that pauses between reads holds the transfer up itself.
  template <class Pred>
  Status drive(Pred pred, std::optional<std::chrono::steady_clock::time_point> limit = std::nullopt) {
    Handle& h = *handle;
    const bool idleClass = h.idleLimit.count() > 0;
    if (idleClass) h.lastMove = std::chrono::steady_clock::now();
    while (!pred() && !h.done) {
      if (auto e = cancelError(cancel)) return std::unexpected(place.cut() ? place.cutError() : *e);
      if (limit && std::chrono::steady_clock::now() >= *limit) return fail("drain time exceeded");
      if (idleClass) {
        curl_off_t up = 0, down = 0;
        curl_easy_getinfo(h.easy, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(h.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
        auto now = std::chrono::steady_clock::now();
        if (up + down != h.moved) {
          h.moved = up + down;
          h.lastMove = now;
        } else if (now - h.lastMove >= h.idleLimit) {
          return failf("no byte sent or received for {} ms", h.idleLimit.count());
        }
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(h.multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          h.done = true;
          h.result = m->data.result;
          // The answer arrived whole: only now has a short call's server answered it.
          if (h.result == CURLE_OK && h.headersDone) place.answered();
        }
      }
      if (pred() || h.done) break;
      auto wait = std::chrono::milliseconds(1000);
      auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> idleEnd;
      if (idleClass) idleEnd = h.lastMove + h.idleLimit;
      for (auto d : {cancel.deadline(), limit, idleEnd}) {
        if (!d) continue;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - now);
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    return ok();
  }

  Result<std::size_t> read(char* out, std::size_t cap) {
    Handle& h = *handle;
    if (h.pos == h.buf.size()) {
      if (h.paused) {
        h.paused = false;
        curl_easy_pause(h.easy, CURLPAUSE_CONT);  // may deliver the held bytes right here
      }
      if (h.pos == h.buf.size() && !h.done) {
        if (auto st = drive([&] { return h.pos < h.buf.size(); }); !st) return std::unexpected(st.error());
      }
      if (h.pos == h.buf.size()) {
        if (h.result != CURLE_OK) return fail(h.transferError());
        return std::size_t{0};
      }
    }
    std::size_t n = std::min(cap, h.buf.size() - h.pos);
    std::memcpy(out, h.buf.data() + h.pos, n);
    h.pos += n;
    return n;
  }

  void finish() {
    if (!handle) return;
    Handle& h = *handle;
    if (h.headersDone && !h.done && !cancel.cancelled()) {
      // An answer nobody reads to the end: take in a small rest so the connection survives.
      std::size_t drained = 0;
      auto limit = std::chrono::steady_clock::now() + kDrainTime;
      while (!h.done && drained <= kDrainLimit) {
        drained += h.buf.size() - h.pos;
        h.pos = h.buf.size();
        if (h.paused) {
          h.paused = false;
          curl_easy_pause(h.easy, CURLPAUSE_CONT);
          continue;
        }
        if (!drive([&] { return h.pos < h.buf.size(); }, limit)) break;
      }
    }
    if (h.added) {
      curl_multi_remove_handle(h.multi, h.easy);  // an unfinished transfer closes its connection
      h.added = false;
    }
    if (callbackId) cancel.removeCallback(callbackId);
    callbackId = 0;
    h.resetExchange();
    transport->release(std::move(handle));
  }

  std::shared_ptr<Transport> transport;
  std::unique_ptr<Handle> handle;
  CancelToken cancel;
  std::size_t callbackId = 0;
  ServerBound::Place place;  // given back after the handle
};

// ---- Response ----

Response::Response(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
Response::~Response() = default;

int Response::status() const { return x_->handle->status; }
const Headers& Response::headers() const { return x_->handle->headers; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : x_->handle->headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Result<std::size_t> Response::read(char* buf, std::size_t cap) { return x_->read(buf, cap); }

AnswerSource Response::source() const {
  const ServerBound::Place* place = &x_->place;
  return {x_->cancel, [place] { return place->serverSlow(); }, place->serverName(),
          std::string(RequestScope::currentCaller())};
}

Result<std::string> Response::readAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

namespace {

// Decodes one JSON value of at most `limit` bytes from the answer stream, its parse within
// the memory bound of that size; bytes after it are not read.
Result<boost::json::value> parseOne(Response& r, std::size_t limit) {
  return parseAnswer(r, limit, parseMemoryLimit(limit));
}

}  // namespace

// ---- TLS ----

std::string normalizePin(std::string_view fingerprint) {
  std::string pin;
  pin.reserve(fingerprint.size());
  for (char c : fingerprint) {
    if (c == ':') continue;
    pin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return pin;
}

TLSConfig buildTLSConfig(std::string_view baseURL, std::string_view fingerprint) {
  if (auto u = parseURL(baseURL); u && isLoopbackName(u->host)) return {TLSConfig::Mode::Unchecked, {}};
  if (!fingerprint.empty()) return {TLSConfig::Mode::Pinned, normalizePin(fingerprint)};
  return {TLSConfig::Mode::Standard, {}};
}

// ---- Client ----

Client::Client(std::string baseURL, std::string token, std::string fingerprint, std::shared_ptr<ServerBound> bound)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), bound_(std::move(bound)) {
  globalInit();
  transport_ = std::make_shared<Transport>(baseURL_, buildTLSConfig(baseURL_, fingerprint));
}

Client::~Client() = default;

const TLSConfig& Client::tlsConfig() const { return transport_->tls(); }

TimeLimits timeLimits() {
  return {std::chrono::milliseconds(gShortLimitMs.load()), std::chrono::milliseconds(gIdleLimitMs.load())};
}

void setTimeLimits(TimeLimits limits) {
  gShortLimitMs = limits.shortClass.count();
  gIdleLimitMs = limits.idle.count();
}

ClientPtr NewClient(std::string baseURL, std::string token, std::string fingerprint,
                    std::shared_ptr<ServerBound> bound) {
  return std::make_shared<Client>(std::move(baseURL), std::move(token), std::move(fingerprint), std::move(bound));
}

Result<std::unique_ptr<Response>> Client::send(const CancelToken& requestCancel, Request req) const {
  // The call's own token: the servers' budget may end it alone (ServerBound::WorkerCall).
  const CancelToken cancel = requestCancel.child();
  auto built = [](std::string msg) { return fail(std::move(msg), std::string(kBuildFailed)); };
  if (!validToken(req.method)) return built(fmt::format("invalid method {:?}", req.method));
  if (auto why = reservedSiteUser(req)) return built(std::move(*why));
  std::string url = baseURL_ + req.path;
  if (auto scheme = unusableScheme(url)) return failf("unsupported protocol scheme {:?}", *scheme);
  auto parsed = parseURL(url);
  if (!parsed) return built(fmt::format("parse {:?}: {}", url, parsed.error().msg));
  if (!validHeaderValue(token_)) return built("invalid header field value for \"Authorization\"");
  for (const auto& [k, v] : req.headers) {
    if (!validToken(k)) return built(fmt::format("invalid header field name {:?}", k));
    if (!validHeaderValue(v)) return built(fmt::format("invalid header field value for {:?}", k));
  }

  // A request whose client has gone sends nothing and waits for no place.
  if (auto e = cancelError(cancel)) return std::unexpected(*e);
  hd::RequestScope::release();  // an agent call can last hours: no pool slot waits for it
  // What the caller still holds (a transaction, its locks) waits as long: its fault, named.
  hd::holds::noteHeldAcrossCall(req.method + " " + req.path.substr(0, req.path.find('?')));
  ServerBound::Place place;      // held until the answer is closed
  if (bound_) {
    auto got = bound_->enter(cancel, ServerBound::kindOf(req.method, req.timeout != TimeoutClass::Short));
    if (!got) return std::unexpected(got.error());
    place = std::move(*got);
  }
  auto handle = transport_->acquire();
  if (!handle->usable()) return fail("out of memory");
  Handle& h = *handle;
  h.resetExchange();
  CURL* e = h.easy;
  curl_easy_reset(e);  // keeps the connection cache of the handle's multi
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  const std::string port = !parsed->port.empty() ? parsed->port : parsed->scheme == "http" ? "80" : "443";
  auto entry = transport_->hostEntry(cancel, parsed->dialHost, port);
  if (!entry) {
    transport_->release(std::move(handle));
    return std::unexpected(place.cut() ? place.cutError() : entry.error());
  }
  if (!entry->empty()) {
    h.resolveList = curl_slist_append(h.resolveList, entry->c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, h.resolveList);
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  const TimeLimits limits = timeLimits();
  std::chrono::milliseconds bound = limits.shortClass;
  if (req.timeout == TimeoutClass::Long) bound = kLongTimeout;
  if (req.timeout == TimeoutClass::Idle) {
    bound = limits.idle;  // the connect; the transfer itself has no bound as a whole
    h.idleLimit = limits.idle;
  }
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, req.timeout == TimeoutClass::Idle ? 0L : static_cast<long>(bound.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(bound.count()));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Every new connection runs a full handshake, so the pin is checked on each.
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  switch (h.tls->mode) {
    case TLSConfig::Mode::Unchecked:
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
    case TLSConfig::Mode::Pinned:
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &h);
      break;
    case TLSConfig::Mode::Standard:
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
      break;
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &h);

  bool hasContentType = false;
  h.headerList = curl_slist_append(h.headerList, ("Authorization: Bearer " + token_).c_str());
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "Content-Type")) hasContentType = true;
    // "Name;" is curl's spelling of a header sent with an empty value.
    auto line = v.empty() ? k + ";" : k + ": " + v;
    h.headerList = curl_slist_append(h.headerList, line.c_str());
  }
  // Only what the caller asked for: no "Accept", no "Expect: 100-continue", no form type.
  h.headerList = curl_slist_append(h.headerList, "Accept:");
  h.headerList = curl_slist_append(h.headerList, "Expect:");
  if (!hasContentType) h.headerList = curl_slist_append(h.headerList, "Content-Type:");

  const std::string& m = req.method;
  if (req.bodyReader) {
    h.reader = std::move(req.bodyReader);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &h);
    if (req.bodyLength)
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*req.bodyLength));
    else
      h.headerList = curl_slist_append(h.headerList, "Transfer-Encoding: chunked");
  } else if (req.body || m == "POST" || m == "PUT" || m == "PATCH") {
    // A POST without body still says "Content-Length: 0".
    if (req.body) h.body = std::move(*req.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(h.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, h.body.data());
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (m != "GET" && m != "HEAD" && m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headerList);

  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return fail("curl: cannot start the transfer");
  h.added = true;
  auto x = std::make_unique<Exchange>(transport_, std::move(handle), cancel);
  x->place = std::move(place);
  x->callbackId = cancel.onCancel([w = x->handle->waker] { w->wake(); });
  Handle& hh = *x->handle;
  if (auto st = x->drive([&] { return hh.headersDone; }); !st) return std::unexpected(st.error());
  if (!hh.headersDone) return fail(hh.result != CURLE_OK ? hh.transferError() : "no answer");
  x->place.headersArrived();
  return std::make_unique<Response>(std::move(x));
}

Status Client::jsonCall(const CancelToken& cancel, TimeoutClass cls, std::string_view method, std::string_view path,
                        std::optional<std::string> body, const Decoder* decode) const {
  Request r;
  r.method = std::string(method);
  r.path = std::string(path);
  r.timeout = cls;
  if (body) {
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
  }
  auto res = send(cancel, std::move(r));
  if (!res) {
    if (res.error().is(kBuildFailed)) return failWrap("agent: build request", res.error());
    return failWrap(fmt::format("agent: execute request {} {}", method, path), res.error());
  }
  Response& resp = **res;
  int status = resp.status();
  if (status >= 200 && status <= 299) {
    if (!decode) return ok();
    auto v = parseOne(resp, answerLimit(method, path));
    if (!v) return failWrap("agent: decode response", v.error());
    if (auto st = (*decode)(*v); !st) return failWrap("agent: decode response", st.error());
    return ok();
  }
  return failf("agent: request {} {} returned HTTP {}: {}", method, path, status, errorExcerpt(resp));
}

Result<boost::json::object> Client::DoRaw(const CancelToken& cancel, std::string_view method, std::string_view path,
                                          const std::optional<boost::json::object>& body) const {
  boost::json::object out;
  Status st = body ? doJSONWith(cancel, TimeoutClass::Short, method, path, *body, &out)
                   : doJSONWith(cancel, TimeoutClass::Short, method, path, nullptr, &out);
  if (!st) return std::unexpected(st.error());
  return out;
}

Status Client::doRaw(const CancelToken& cancel, std::string_view method, std::string_view path,
                     std::string_view bytes) const {
  Request r;
  r.method = std::string(method);
  r.path = std::string(path);
  r.timeout = TimeoutClass::Long;
  r.body = std::string(bytes);
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  auto res = send(cancel, std::move(r));
  if (!res) {
    if (res.error().is(kBuildFailed)) return failWrap("agent: create request", res.error());
    return failf("agent: request {} {}: {}", method, path, res.error().msg);
  }
  int status = (*res)->status();
  if (status < 400) return ok();
  return failf("agent: request {} {} returned HTTP {}: {}", method, path, status, errorExcerpt(**res));
}

// ---- fingerprint probe ----

namespace {

// Accepts any certificate and keeps the leaf's DER bytes.
int captureLeaf(X509_STORE_CTX* store, void* arg) {
  auto* out = static_cast<std::string*>(arg);
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    unsigned char* der = nullptr;
    int n = i2d_X509(leaf, &der);
    if (n > 0) out->assign(reinterpret_cast<const char*>(der), n);
    OPENSSL_free(der);
  }
  return 1;
}

CURLcode onProbeContext(CURL*, void* sslctx, void* ud) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);  // so the chain callback runs
  SSL_CTX_set_cert_verify_callback(ctx, captureLeaf, ud);
  return CURLE_OK;
}

}  // namespace

Result<std::string> FetchFingerprint(std::string_view agentURL) {
  globalInit();
  auto u = parseURL(agentURL);
  if (!u) return failWrap("parse agent URL", u.error());
  if (u->scheme != "https") return std::string();
  if (isLoopbackName(u->host)) return std::string();
  const std::string port = u->port.empty() ? "443" : u->port;
  const std::string addr = u->hostRaw + ":" + port;  // as written, for the error texts

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), curl_easy_cleanup);
  if (!e) return failf("TLS dial {}: out of memory", addr);
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url = "https://" + u->dialHost + ":" + port + "/";
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> pinned(nullptr, curl_slist_free_all);
  if (auto fn = gHostResolveEntry.load()) {
    auto entry = fn(CancelToken::none().withTimeout(kProbeTimeout), u->dialHost, port);
    if (!entry) return failf("TLS dial {}: {}", addr, entry.error().msg);
    if (!entry->empty()) {
      pinned.reset(curl_slist_append(nullptr, entry->c_str()));
      curl_easy_setopt(e.get(), CURLOPT_RESOLVE, pinned.get());
    }
  }
  curl_easy_setopt(e.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(e.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(kProbeTimeout.count()));
  curl_easy_setopt(e.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kProbeTimeout.count()));
  curl_easy_setopt(e.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(e.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e.get(), CURLOPT_ERRORBUFFER, errbuf);
  std::string leaf;  // DER of the certificate the agent presented first
  curl_easy_setopt(e.get(), CURLOPT_SSL_CTX_FUNCTION, onProbeContext);
  curl_easy_setopt(e.get(), CURLOPT_SSL_CTX_DATA, &leaf);
  CURLcode rc = curl_easy_perform(e.get());
  if (rc != CURLE_OK) return failf("TLS dial {}: {}", addr, errbuf[0] ? errbuf : curl_easy_strerror(rc));

  if (leaf.empty()) return failf("agent at {} presented no TLS certificates", addr);
  return crypto::sha256Hex(leaf);
}

void SetHostResolveEntry(HostResolveEntry fn) { gHostResolveEntry.store(fn); }

// ---- the reserved site users and FTP logins no request carries ----

namespace {

// Routes whose next path segment is a site's Linux user or an FTP login.
constexpr std::string_view kSiteUserSegmentPrefixes[] = {
    "/api/v1/sites/",     "/api/v1/logs/",           "/api/v1/traffic/", "/api/v1/stats/",
    "/api/v1/phpconfig/", "/api/v1/waf/exclusions/", "/api/v1/backup/",  "/api/v1/ftp/accounts/"};

// Routes whose body's "username" is a site's Linux user or an FTP login (elsewhere it names a
// database user, a mail login or a user of an application).
constexpr std::string_view kSiteUsernameRoutes[] = {
    "/api/v1/sites",  "/api/v1/cron/",  "/api/v1/filemanager", "/api/v1/htpasswd",     "/api/v1/errordocs",
    "/api/v1/quota",  "/api/v1/slices", "/api/v1/stats/",      "/api/v1/ftp/accounts", "/api/v1/system/orphans/cleanup"};

bool siteUserRouteIn(std::string_view path, const auto& prefixes) {
  for (std::string_view p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

int siteUserHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment or (with `form`) a form value as the agent reads it.
std::string siteUserUnescape(std::string_view s, bool form = false) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (form && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && siteUserHex(s[i + 1]) >= 0 && siteUserHex(s[i + 2]) >= 0) {
      out += static_cast<char>(siteUserHex(s[i + 1]) * 16 + siteUserHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> siteUserQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && siteUserUnescape(pair.substr(0, eq), true) == key)
      return siteUserUnescape(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The user of every "sudo -u <user>" of a command line: one word, bare or single-quoted.
std::optional<std::string> siteUserInCommand(std::string_view command) {
  constexpr std::string_view kSudo = "sudo -u ";
  for (auto at = command.find(kSudo); at != std::string_view::npos; at = command.find(kSudo, at + 1)) {
    auto rest = command.substr(at + kSudo.size());
    std::string user;
    if (rest.starts_with('\'')) {
      auto end = rest.find('\'', 1);
      user = std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    } else {
      user = std::string(rest.substr(0, rest.find_first_of(" \t\n;&|")));
    }
    if (auto why = refuseReservedLinuxUser(user)) return why;
  }
  return std::nullopt;
}

bool siteUserIsJSON(const Request& req) {
  for (const auto& [k, v] : req.headers)
    if (k == "Content-Type") return std::string_view(v).starts_with("application/json");
  return false;
}

std::optional<std::string> siteUserInBody(std::string_view path, std::string_view body) {
  auto mentions = [&](std::string_view s) { return body.find(s) != std::string_view::npos; };
  if (!mentions("\"linux_username\"") && !mentions("\"username\"") && !mentions("\"owner_user\"") &&
      !mentions("sudo -u "))
    return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  // An empty value names no user (a backup of databases only, for one).
  auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    auto* f = o.if_contains(key);
    if (!f || !f->is_string() || f->as_string().empty()) return std::nullopt;
    return std::string_view(f->as_string());
  };
  if (auto u = text("linux_username"))
    if (auto why = refuseReservedLinuxUser(*u)) return why;
  if (auto u = text("username"); u && siteUserRouteIn(path, kSiteUsernameRoutes))
    if (auto why = refuseReservedLinuxUser(*u)) return why;
  if (auto u = text("owner_user")) {
    // Maildir copies belong to the mail server's own user, and only they.
    auto dest = text("dest_path").value_or(text("maildir_path").value_or(""));
    const bool maildir = *u == "vmail" && (dest.starts_with("/var/vmail/") || dest.starts_with("/var/mail/")) &&
                         dest.find("..") == std::string_view::npos;
    if (!maildir)
      if (auto why = refuseReservedLinuxUser(*u)) return why;
  }
  if (auto cmd = text("command"))
    if (auto why = siteUserInCommand(*cmd)) return why;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> reservedSiteUser(const Request& req) {
  std::string_view path = req.path;
  std::string_view query;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  for (std::string_view p : kSiteUserSegmentPrefixes) {
    if (!path.starts_with(p)) continue;
    auto seg = path.substr(p.size());
    seg = seg.substr(0, seg.find('/'));
    if (auto why = refuseReservedLinuxUser(siteUserUnescape(seg))) return why;
  }
  if (path.starts_with("/api/v1/filemanager"))
    if (auto u = siteUserQueryValue(query, "username"))
      if (auto why = refuseReservedLinuxUser(*u)) return why;
  if (req.body && siteUserIsJSON(req)) return siteUserInBody(path, *req.body);
  return std::nullopt;
}

}  // namespace hd::agent

/*
 * Performs HTTP calls through libcurl and decides which addresses count as public. Do builds one
 * easy handle, pins the host to looked-up addresses, runs the transfer and repeats both steps for
 * each redirect. A Call on its stack is shared with the curl callbacks, which fill in the
 * response, watch the cancel token, put new connections before the caller's address check and
 * leave flags telling why they stopped a transfer; Do turns those flags into its errors. The
 * second half matches addresses and host names against tables of ranges, under a plain and a
 * strict rule.
 */
#include "services/http_client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/request_scope.hpp"
#include "services/dns_client.hpp"

namespace hd::services {

namespace {
namespace hcl {

// Has to run before the first handle is made. call_once lets concurrent first callers wait until
// libcurl is ready.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, whatever the locale: 'A' (65) plus 32 is 'a' (97), and other bytes
// must match exactly.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// State of one Do call, passed to each callback as its user pointer. The flags are needed because
// curl reports different causes under the same code, such as a write error for both a full buffer
// and a receiver that refused.
struct Call {
  const HTTPCallOptions* opts = nullptr;
  CURL* easy = nullptr;
  HTTPResponse resp;
  bool refused = false;
  bool headSent = false;
  bool receiverAborted = false;
  bool sourceFailed = false;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Streaming: hands the final answer's head over once.
bool deliverHead(Call* c) {
  if (c->headSent) return true;
  // Set before the receiver is called, so that it sees the head of an answer once even if it
  // refuses it.
  c->headSent = true;
  long status = 0;
  curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &status);
  c->resp.status = static_cast<int>(status);
  if (!c->opts->onHead(c->resp.status, c->resp.headers)) {
    c->receiverAborted = true;
    return false;
  }
  return true;
}

// Returning anything but `len` makes curl stop with CURLE_WRITE_ERROR. With onHead set the body is
// passed on piece by piece and resp.body stays empty; otherwise it is collected up to bodyCap.
std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* c = static_cast<Call*>(ud);
  std::size_t len = size * n;
  if (c->opts->onHead) {
    if (!deliverHead(c)) return 0;
    if (len == 0 || !c->opts->onBody) return len;
    if (!c->opts->onBody(std::string_view(data, len))) {
      c->receiverAborted = true;
      return 0;
    }
    return len;
  }
  // The min keeps the unsigned subtraction from wrapping. With a cap of 10 and 8 bytes held, room
  // is 2: a piece of 5 adds 2 bytes and marks the answer truncated, while a piece of 2 fills the
  // cap without the mark.
  std::size_t room = c->opts->bodyCap - std::min(c->opts->bodyCap, c->resp.body.size());
  if (len <= room) {
    c->resp.body.append(data, len);
    return len;
  }
  // Past the cap: keep what fits and stop reading (curl then ends the transfer).
  c->resp.body.append(data, room);
  c->resp.truncated = true;
  return 0;
}

// curl calls this once per header line, including the status line and the empty line that ends a
// head.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* c = static_cast<Call*>(ud);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    c->resp.headers.clear();  // a new answer (after a redirect or a 100 Continue)
  } else if (line.empty() && c->opts->onHead && !c->headSent) {
    // End of a head: the final answer's unless it is interim or a redirect followed.
    long status = 0;
    curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &status);
    // With redirects allowed, a 3xx head is held back because it may not be the final one. If it
    // is not followed after all, such as a 304, its head is delivered with the first body bytes or
    // at the end of Do.
    bool followed = c->opts->maxRedirects > 0 && status >= 300 && status < 400;
    if (status >= 200 && !followed && !deliverHead(c)) return 0;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so a value such as a URL keeps its own colons. Repeated
    // names stay separate entries in order of arrival.
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    c->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// The source returns the number of bytes it wrote, 0 at the end and a negative number on failure.
// An abort gives the same curl code as a cancelled call, so sourceFailed records the difference
// for Do.
std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* c = static_cast<Call*>(ud);
  std::ptrdiff_t got = c->opts->bodySource(buf, size * n);
  if (got < 0) {
    c->sourceFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<std::size_t>(got);
}

// One connection cache for the calls that ask for reuse (locks as libcurl requires for a
// share used from several threads).
struct Shared {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};
Shared& shared() {
  static Shared* s = [] {
    auto* x = new Shared;  // lives as long as the process; connections close at exit
    x->sh = curl_share_init();
    // The unary + turns the lambda into a plain function pointer, which the variadic setopt needs.
    // Each kind of data has its own mutex, and the access mode is ignored, so shared access locks
    // exclusively too.
    curl_share_setopt(x->sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* ud) {
      static_cast<Shared*>(ud)->locks[d].lock();
    });
    curl_share_setopt(x->sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* ud) {
      static_cast<Shared*>(ud)->locks[d].unlock();
    });
    curl_share_setopt(x->sh, CURLSHOPT_USERDATA, x);
    // Only connections are shared; cookies and pinned host entries stay with the handle of one
    // call.
    curl_share_setopt(x->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    return x;
  }();
  return *s;
}

// A non-zero result aborts the transfer. curl also calls this while no data moves, so a cancel is
// noticed during a stall.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Call*>(ud)->opts->cancel.cancelled() ? 1 : 0;
}

// Puts an IPv4 address into the IPv4-mapped layout the range checks expect: bytes 10 and 11 are
// ff, bytes 12 to 15 hold the address. Other families give nothing, which the open-socket check
// treats as refused.
std::optional<http::IPAddr> fromSockaddr(const sockaddr* sa) {
  http::IPAddr a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, &in->sin_addr, 4);
    a.v4 = true;
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

// Judges the address curl is about to connect to rather than the host name, so the decision
// applies to the very address used, on redirects too. After a refusal curl may try the host's next
// address. A Unix socket has no IP address to judge and skips the check.
curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
  auto* c = static_cast<Call*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN && c->opts->allowAddress && c->opts->unixSocket.empty()) {
    auto ip = fromSockaddr(&addr->addr);
    if (!ip || !c->opts->allowAddress(*ip)) {
      c->refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec keeps the connection from being inherited by programs the process starts.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// curl_url_get allocates the string, so it is copied and then freed; curl_free accepts null. A
// missing part gives "". With CURLU_DEFAULT_PORT an https URL without a port gives "443".
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  std::string out;
  if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) out = v;
  curl_free(v);
  return out;
}

// Pins the URL's host to the addresses of the server's own host lookup (DNS_HOST_RESOLVER,
// the hosts file), so libcurl never resolves a name itself. The connection's address is
// still judged by the open-socket callback.
Status pinHost(CURL* e, CURLU* u, const CancelToken& cancel, std::unique_ptr<curl_slist, ListDeleter>& list) {
  auto entry = curlResolveEntry(cancel, urlPart(u, CURLUPART_HOST), urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT));
  if (!entry) return std::unexpected(entry.error());
  if (entry->empty()) return ok();
  // Append returns the head of the same list, or null with the old list untouched. Ownership is
  // therefore given up only after success: reset without the release would free the list it is
  // about to hold, and releasing before the check would leak it on failure.
  curl_slist* next = curl_slist_append(list.get(), entry->c_str());
  if (!next) return fail("out of memory");
  (void)list.release();
  list.reset(next);
  curl_easy_setopt(e, CURLOPT_RESOLVE, list.get());
  return ok();
}

}  // namespace hcl
}  // namespace

// The first match in order of arrival wins. The view points into this response and must not
// outlive it; a missing header and an empty one look the same.
std::string_view HTTPResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (hcl::iequal(k, name)) return v;
  return {};
}

// An HTTP error status is not a failure here: a 500 comes back as a normal response. Errors found
// while building the request carry kHTTPBuildFailed and a refused destination carries
// kHTTPAddressRefused, so callers can tell them from transport errors.
Result<HTTPResponse> HTTPClient::Do(const HTTPRequest& req, const HTTPCallOptions& opts) const {
  RequestScope::release();  // no pool slot waits for a remote peer
  hcl::globalInit();
  // curl reads a C string and would stop at the NUL, calling a shorter URL than the one given.
  if (req.url.find('\0') != std::string::npos) return fail("invalid NUL byte in URL", std::string(kHTTPBuildFailed));
  std::unique_ptr<CURLU, hcl::URLDeleter> u(curl_url());
  if (!u) return fail("out of memory", std::string(kHTTPBuildFailed));
  unsigned urlFlags = opts.pathAsIs ? CURLU_PATH_AS_IS : 0u;
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), urlFlags); rc != CURLUE_OK)
    return fail(fmt::format("parse URL: {}", curl_url_strerror(rc)), std::string(kHTTPBuildFailed));
  char* scheme = nullptr;
  bool web = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
             (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  curl_free(scheme);
  if (!web) return fail("unsupported protocol scheme", std::string(kHTTPBuildFailed));

  std::unique_ptr<CURL, hcl::EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("out of memory", std::string(kHTTPBuildFailed));
  CURL* e = easy.get();
  hcl::Call call;
  call.opts = &opts;
  call.easy = e;

  std::unique_ptr<curl_slist, hcl::ListDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [k, v] : req.headers) {
    // A line break would start another header line, and a colon in the name would move the split
    // between name and value.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return fail("invalid header field " + k, std::string(kHTTPBuildFailed));
    // curl's own notation: "X-Name;" sends the header with an empty value, whereas "X-Name:" would
    // remove it.
    addHeader(v.empty() ? k + ";" : k + ": " + v);
  }
  addHeader("Expect:");  // no 100-continue round trip before the body
  if (opts.plainHeaders) {
    auto has = [&](std::string_view name) {
      for (const auto& [k, v] : req.headers)
        if (hcl::iequal(k, name)) return true;
      return false;
    };
    if (!has("Accept")) addHeader("Accept:");
    if (!has("Content-Type")) addHeader("Content-Type:");
  }

  curl_easy_setopt(e, CURLOPT_CURLU, u.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, opts.httpsRedirectsOnly ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca{};
  // With NOCOPY curl keeps only a pointer to the bundle, so opts.caBundlePEM must stay unchanged
  // until the transfer ends.
  if (!opts.caBundlePEM.empty()) {
    ca.data = const_cast<char*>(opts.caBundlePEM.data());
    ca.len = opts.caBundlePEM.size();
    ca.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  }
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Redirects are followed here, hop by hop, so each new host goes through the host lookup.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, call.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, hcl::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, hcl::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, hcl::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &call);
  if (!opts.unixSocket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts.unixSocket.c_str());
  if (opts.onHead) {
    // A streamed body goes on as it arrived, so it still fits the Content-Encoding and
    // Content-Length already given to onHead.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Fewer, larger hand-overs to the receiver (each may wait for a slow reader).
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  }
  if (opts.bodySource) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  if (opts.pathAsIs) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Ends a transfer that stays below 1 byte per second for the given time. The option takes whole
  // seconds: 2500 ms becomes 2, and 500 ms is raised from 0 to 1, because 0 would switch the limit
  // off.
  if (opts.idleTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, opts.idleTimeout.count() / 1000)));
  }
  // A Unix-socket call stays out of the shared cache even when it asks for reuse, and its
  // connection closes after the call.
  if (opts.reuseConnections && opts.unixSocket.empty()) curl_easy_setopt(e, CURLOPT_SHARE, hcl::shared().sh);
  else curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, hcl::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &call);

  const std::string& m = req.method;
  // POST, PUT and PATCH take the body path even when the body is empty, so that a length of 0 is
  // sent.
  bool sendsBody = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (opts.bodySource) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, hcl::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &call);
    // A length of -1 tells curl the size is unknown; over HTTP/1.1 it then sends the body in
    // chunks.
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     opts.bodySourceLength ? static_cast<curl_off_t>(*opts.bodySourceLength) : curl_off_t(-1));
  } else if (sendsBody) {
    // The size is given explicitly because the body may hold NUL bytes. POSTFIELDS does not copy,
    // so req.body must live until the last hop is done.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // Replaces only the method word of the request. A DELETE without a body runs as a GET under
  // another name, and an upload needs it because curl would otherwise send PUT.
  if ((m != "GET" && m != "HEAD" && m != "POST") || opts.bodySource) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  // One time limit for the lookups and exchanges of every hop.
  const auto started = std::chrono::steady_clock::now();
  const CancelToken lookupCancel =
      opts.timeout.count() > 0 ? opts.cancel.withDeadline(started + opts.timeout) : opts.cancel;
  std::unique_ptr<curl_slist, hcl::ListDeleter> pinned;
  std::string method = m;
  CURLcode rc = CURLE_OK;
  long status = 0;
  for (int hop = 0;; ++hop) {
    if (opts.unixSocket.empty())
      if (auto st = hcl::pinHost(e, u.get(), lookupCancel, pinned); !st) {
        // The lookup token also fires at the deadline. Asking the caller's own token separates a
        // cancel from a lookup that ran out of time, which keeps its own error.
        if (opts.cancel.cancelled()) return fail("context canceled");
        return std::unexpected(st.error());
      }
    if (opts.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          opts.timeout - (std::chrono::steady_clock::now() - started));
      // Each hop gets what is left: of 10 s with 4 s used, 6000 ms. The minimum is 1 because curl
      // takes 0 as no limit of its own.
      long ms = std::max<long>(1, static_cast<long>(left.count()));
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
    }
    rc = curl_easy_perform(e);
    status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // Everything that is not a redirect to follow leaves the loop here. A streamed request body
    // ends it too, since the source cannot be read a second time. The redirect URL is the Location
    // made absolute against the current URL; the string belongs to the handle.
    if (rc != CURLE_OK || opts.maxRedirects <= 0 || status < 300 || status >= 400 || opts.bodySource ||
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
      break;
    // `hop` equals the redirects followed so far: with a maximum of 2, hops 0 and 1 may redirect
    // and a redirect at hop 2 fails.
    if (hop >= opts.maxRedirects) return fail(fmt::format("Maximum ({}) redirects followed", opts.maxRedirects));
    if (curl_url_set(u.get(), CURLUPART_URL, location, urlFlags) != CURLUE_OK)
      return fail(fmt::format("redirect refused: invalid Location {:?}", location));
    // Each hop is a new transfer to curl, so its redirect protocol option does not apply and the
    // scheme is checked by hand. Under httpsRedirectsOnly an http target is refused as well.
    const std::string next = hcl::urlPart(u.get(), CURLUPART_SCHEME);
    if (next != "https" && (opts.httpsRedirectsOnly || next != "http"))
      return fail(fmt::format("redirect refused: Protocol \"{}\" not supported or disabled in libcurl", next));
    // 301, 302 and 303 turn a POST into a GET, as browsers do (303 any method but HEAD);
    // 307 and 308 repeat the request as it was.
    if ((status == 303 && method != "HEAD" && method != "GET") ||
        ((status == 301 || status == 302) && method == "POST")) {
      // HTTPGET drops the request body, and the null clears a method word set earlier, such as
      // PUT, which would otherwise be sent again.
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
      method = "GET";
    }
    curl_easy_setopt(e, CURLOPT_CURLU, u.get());
    // Discards the redirect's own headers and body, so the result holds the final answer alone and
    // bodyCap counts from zero again.
    call.resp = HTTPResponse{};
    call.headSent = false;
  }
  call.resp.status = static_cast<int>(status);
  // Stopping at the cap is a success with `truncated` set, so this has to come before write errors
  // are treated as failures.
  if (rc == CURLE_WRITE_ERROR && call.resp.truncated) return std::move(call.resp);
  if (rc == CURLE_OK) {
    // An answer without a body never reaches onWrite, so a head that onHeader held back is
    // delivered here.
    if (opts.onHead && !call.headSent && !hcl::deliverHead(&call)) return fail("aborted by receiver");
    return std::move(call.resp);
  }
  // The callbacks' own flags are read before curl's code, because a failed body source would
  // otherwise be reported as a cancelled call.
  if (call.receiverAborted) return fail("aborted by receiver");
  if (call.sourceFailed) return fail("request body could not be read");

  // Both conditions count: `refused` may come from one address of a host whose next address did
  // connect, and then any later error is a different one.
  if (call.refused && rc == CURLE_COULDNT_CONNECT)
    return fail("destination address not allowed", std::string(kHTTPAddressRefused));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("context canceled");
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400)
    return fail(fmt::format("redirect refused: {}", call.errbuf[0] ? call.errbuf : curl_easy_strerror(rc)));
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
    return fail(call.errbuf[0] ? call.errbuf : curl_easy_strerror(rc), std::string(kHTTPBuildFailed));
  return fail(call.errbuf[0] ? std::string(call.errbuf) : std::string(curl_easy_strerror(rc)));
}

const OutgoingAddressRanges& outgoingAddressRanges() {
  static const OutgoingAddressRanges r{
      .refused = {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8",
                  "100.64.0.0/10",   // shared address space
                  "172.16.0.0/12", "192.168.0.0/16",
                  "192.0.0.0/24",    // protocol assignments
                  "198.18.0.0/15",   // benchmarking
                  "169.254.0.0/16",  // link-local
                  "224.0.0.0/4",     // multicast
                  "240.0.0.0/4",     // reserved, broadcast
                  "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"},
      // IPv4-compatible ::a.b.c.d, the well-known NAT64 prefix and 6to4 reach the IPv4
      // address they carry (IPv4-mapped addresses are IPv4 addresses here).
      .carriers = {{"::/96", 12}, {"64:ff9b::/96", 12}, {"2002::/16", 2}},
      // What the IANA special-purpose registries mark as not globally reachable beyond the
      // plain rule's ranges: documentation, the deprecated 6to4 relay anycast, and the IETF
      // protocol assignments inside global unicast (Teredo, benchmarking, ORCHID ...).
      .strictRefused = {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "192.88.99.0/24",
                        "2001::/23", "2001:db8::/32", "3fff::/20"},
      // The registry's globally reachable parts of 2001::/23: PCP, TURN and DNS-SD anycast,
      // AMT, AS112, ORCHIDv2, drone entity tags.
      .strictGlobal = {"2001:1::1/128", "2001:1::2/128", "2001:1::3/128", "2001:3::/32", "2001:4:112::/48",
                       "2001:20::/28", "2001:30::/28"},
      // Everything else (site-local, discard-only, local-use NAT64, IPv4-translated, segment
      // routing ...) may still be routed inside a provider's network.
      .strictIPv6Space = "2000::/3",
  };
  return r;
}

namespace {

struct ParsedCarrier {
  http::IPNet net;
  int offset;
};

struct ParsedRanges {
  std::vector<http::IPNet> refused, strictRefused, strictGlobal;
  std::vector<ParsedCarrier> carriers;
  http::IPNet strictSpace;
  bool broken = false;  // a range that does not read: every address is refused
};

const ParsedRanges& parsedRanges() {
  static const ParsedRanges p = [] {
    const auto& r = outgoingAddressRanges();
    ParsedRanges out;
    auto net = [&](std::string_view cidr) {
      auto n = http::ParseCIDR(cidr);
      // Once set, `broken` stays set. The empty network returned in place of an unreadable range
      // only fills the slot, since IsPublicAddress then refuses everything.
      out.broken = out.broken || !n;
      return n.value_or(http::IPNet{});
    };
    for (auto c : r.refused) out.refused.push_back(net(c));
    for (auto c : r.strictRefused) out.strictRefused.push_back(net(c));
    for (auto c : r.strictGlobal) out.strictGlobal.push_back(net(c));
    for (const auto& c : r.carriers) out.carriers.push_back({net(c.cidr), c.offset});
    out.strictSpace = net(r.strictIPv6Space);
    return out;
  }();
  return p;
}

bool inAnyRange(const std::vector<http::IPNet>& nets, const http::IPAddr& a) {
  return std::any_of(nets.begin(), nets.end(), [&](const http::IPNet& n) { return n.Contains(a); });
}

const ParsedCarrier* carrierOf(const http::IPAddr& a) {
  for (const auto& c : parsedRanges().carriers)
    if (c.net.Contains(a)) return &c;
  return nullptr;
}

// The IPv4 address an address of a carrier range holds.
http::IPAddr carriedIPv4(const http::IPAddr& a, const ParsedCarrier& c) {
  http::IPAddr carried;
  carried.bytes[10] = carried.bytes[11] = 0xff;
  carried.v4 = true;
  std::memcpy(carried.bytes.data() + 12, a.bytes.data() + c.offset, 4);
  return carried;
}

}  // namespace

bool IsPublicAddress(const http::IPAddr& a) {
  const auto& p = parsedRanges();
  if (p.broken || inAnyRange(p.refused, a)) return false;
  if (const auto* c = carrierOf(a)) return !inAnyRange(p.refused, carriedIPv4(a, *c));
  return true;
}

namespace {

// Narrows the plain rule further. An address in strictRefused still passes if strictGlobal lists
// it: 2001:20::1 lies inside 2001::/23 but also inside 2001:20::/28, so it is kept.
bool strictlyPublic(const http::IPAddr& a) {
  if (!IsPublicAddress(a)) return false;
  const auto& p = parsedRanges();
  auto refused = [&](const http::IPAddr& x) {
    return inAnyRange(p.strictRefused, x) && !inAnyRange(p.strictGlobal, x);
  };
  if (refused(a)) return false;
  // IPv4 (held IPv4-mapped) and the forms that carry it are judged by that address.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Has to return before the last line, because the IPv4-mapped form lies outside 2000::/3 and
  // would fail there. The same holds for the carriers ::/96 and 64:ff9b::/96.
  if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) return true;
  if (const auto* c = carrierOf(a)) return !refused(carriedIPv4(a, *c));
  return p.strictSpace.Contains(a);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

}  // namespace

// True means the host is to be refused. An address literal is decided without a lookup; for a
// name, one non-public address among several is enough, and so is a lookup result that does not
// read as an address.
bool HostReachesNonPublic(const CancelToken& cancel, std::string_view host, HostRule rule) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto allowed = rule.strict ? strictlyPublic : IsPublicAddress;
  if (auto ip = http::ParseIP(host)) return !allowed(*ip);
  if (rule.strict) {
    const std::string name = lowerASCII(host);
    std::string_view bare = name;
    if (bare.ends_with('.')) bare.remove_suffix(1);
    // The other machine's resolver answers these from its own hosts file or reads them as
    // an address, whatever the panel's lookup says.
    if (bare == "localhost" || bare.ends_with(".localhost")) return true;
    const std::string url = "http://" + std::string(bare) + "/";
    if (bare.size() != name.size() && (http::ParseIP(bare) || URLHostLiteral(url))) return true;
    if (auto literal = URLHostLiteral(url)) return !allowed(*literal);
  }
  auto addrs = lookupHost(cancel, host);
  // A name without addresses counts as non-public under the strict rule only.
  if (!addrs || addrs->empty()) return rule.strict;
  for (const auto& a : *addrs) {
    auto ip = http::ParseIP(a);
    if (!ip || !allowed(*ip)) return true;
  }
  return false;
}

// Gives nothing both for a host that is a name and for a URL that does not parse. Schemes unknown
// to curl are accepted, as only the host matters here. Brackets and a zone id are removed before
// reading, so [fe80::1%25eth0] is read as fe80::1.
std::optional<http::IPAddr> URLHostLiteral(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, hcl::URLDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string s(url);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string h(host);
  curl_free(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);  // zone id
  return http::ParseIP(h);
}

}  // namespace hd::services

/*
 * Turns host names into address text with c-ares, run synchronously: Lookup opens a channel of its
 * own, drives it with a poll loop on the calling thread, and a callback collects the result into a
 * local answer. Address literals are answered before a channel exists. checkResolver and
 * lookupHost pick the server and limits from environment variables read through parseDNSServer,
 * and curlResolveEntry builds on lookupHost. Lookups share no channel, only the one-time library
 * initialisation. A cancellation from another thread reaches the loop through an eventfd.
 */
#include "services/dns_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <ares.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/request_scope.hpp"

namespace hd::services {

namespace {

void dnsClientLibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// A variable that is set but empty counts as unset, so DNS_HOST_RESOLVER="" leaves the host's own
// configuration in force. The value is copied out of the environment.
std::optional<std::string> dnsClientEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The eventfd that wakes the poll loop when the caller's token fires. Shared with the
// token's callback, which may run on another thread after the lookup has returned.
struct DNSClientWake {
  // Non-blocking, so that ring() can never stall the thread that cancels. The counter is never
  // read back: once rung, the descriptor stays readable and poll returns at once.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~DNSClientWake() {
    if (fd >= 0) ::close(fd);
  }
  void ring() const {
    std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
};

struct DNSClientAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> v4, v6;
};

// Runs on the lookup's own thread, inside whichever c-ares call completes the query. `done` is set
// before the null check because a failed query brings no result list yet must still end the loop.
// The addresses are copied as text since the list is freed here.
void dnsClientCallback(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* a = static_cast<DNSClientAnswer*>(arg);
  a->done = true;
  a->status = status;
  if (!res) return;
  for (auto* n = res->nodes; n; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (n->ai_family == AF_INET &&
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf))
      a->v4.emplace_back(buf);
    else if (n->ai_family == AF_INET6 &&
             ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf))
      a->v6.emplace_back(buf);
  }
  ares_freeaddrinfo(res);
}

std::unexpected<Error> dnsClientCancelError(const CancelToken& cancel) {
  // The clock decides the wording: a token cancelled by hand after its deadline has passed is
  // reported as a deadline too.
  if (auto d = cancel.deadline(); d && std::chrono::steady_clock::now() >= *d) return fail("context deadline exceeded");
  return fail("context canceled");
}

struct DNSClientChannel {
  ares_channel ch = nullptr;
  ~DNSClientChannel() {
    if (ch) ares_destroy(ch);
  }
};

}  // namespace

Result<DNSServer> parseDNSServer(std::string_view text) {
  std::string host(text);
  std::string port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return failf("invalid resolver address \"{}\"", text);
    std::string rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return failf("invalid resolver address \"{}\"", text);
      port = rest.substr(1);
    }
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon can only be "address:port", since an IPv6 literal has at least two.
    // "2001:db8::1" therefore skips this branch and stays whole.
    auto colon = host.find(':');
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, host.c_str(), buf) != 1 && ::inet_pton(AF_INET6, host.c_str(), buf) != 1)
    return failf("invalid resolver address \"{}\"", text);
  DNSServer s{host, 53};
  if (!port.empty() || text.ends_with(':')) {
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return failf("invalid resolver port \"{}\"", text);
    int p = std::stoi(port);
    if (p < 1 || p > 65535) return failf("invalid resolver port \"{}\"", text);
    s.Port = static_cast<unsigned short>(p);
  }
  return s;
}

DNSClient::DNSClient(std::optional<DNSServer> server, DNSLimits limits, bool hostsFile)
    : server_(std::move(server)), limits_(limits), hostsFile_(hostsFile) {}

Result<std::vector<std::string>> DNSClient::Lookup(const CancelToken& parent, std::string_view host) const {
  RequestScope::release();
  const std::string name(host);
  if (name.empty()) return failf("lookup {}: no such host", name);
  // Literals as the C library reads them, shorthand included ("127.1", "0x7f.1",
  // "2130706433"): a peer given such a name connects there, so its address must be judged.
  if (in_addr v4{}; ::inet_aton(name.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::vector<std::string>{buf};
  }
  if (in6_addr v6{}; ::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    return std::vector<std::string>{buf};
  }
  CancelToken cancel = limits_.Total ? parent.withTimeout(*limits_.Total) : parent;
  // A token that has already fired ends the lookup before any channel or socket is created.
  if (cancel.cancelled()) return dnsClientCancelError(cancel);

  dnsClientLibraryInit();
  ares_options opts{};
  // c-ares reads an option field only when its mask bit is set, so each field filled in below
  // needs its bit here or added later.
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  opts.timeout = static_cast<int>(limits_.Attempt.count());
  opts.tries = std::max(1, limits_.Tries);
  // "b" tells c-ares to ask name servers only, leaving out the hosts file. It is an array because
  // the option field takes a non-const char pointer.
  char dnsOnly[] = "b";
  if (!hostsFile_) {
    opts.lookups = dnsOnly;
    mask |= ARES_OPT_LOOKUPS;
  }
  if (server_) {
    // The named server stands in for resolv.conf as a whole: its search list goes too.
    opts.domains = nullptr;
    opts.ndomains = 0;
    mask |= ARES_OPT_DOMAINS;
  }
  // Declared before the channel: destroying a channel with a query still open runs its callback.
  DNSClientAnswer answer;
  DNSClientChannel channel;
  if (int rc = ares_init_options(&channel.ch, &opts, mask); rc != ARES_SUCCESS)
    return failf("lookup {}: {}", name, ares_strerror(rc));
  if (server_) {
    // Replaces the channel's whole server list with this single entry. The ports are in host byte
    // order, as c-ares expects here, and TCP is set as well because truncated UDP answers are
    // asked for again over TCP.
    ares_addr_port_node node{};
    node.next = nullptr;
    if (::inet_pton(AF_INET, server_->Address.c_str(), &node.addr.addr4) == 1) node.family = AF_INET;
    else if (::inet_pton(AF_INET6, server_->Address.c_str(), &node.addr.addr6) == 1) node.family = AF_INET6;
    else return failf("invalid resolver address \"{}\"", server_->Address);
    node.udp_port = server_->Port;
    node.tcp_port = server_->Port;
    if (int rc = ares_set_servers_ports(channel.ch, &node); rc != ARES_SUCCESS)
      return failf("lookup {}: {}", name, ares_strerror(rc));
  }

  auto wake = std::make_shared<DNSClientWake>();
  if (wake->fd < 0) return failf("lookup {}: eventfd: {}", name, std::strerror(errno));
  // The lambda holds its own reference to the wake object, so a late callback cannot write to a
  // descriptor number that has been closed and reused. The guard below is destroyed before the
  // channel and the answer, removing the callback on every return path.
  auto cbID = cancel.onCancel([wake] { wake->ring(); });
  struct RemoveOnExit {
    const CancelToken& t;
    std::size_t id;
    ~RemoveOnExit() { t.removeCallback(id); }
  } removeOnExit{cancel, cbID};

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The callback may already run inside this call, for instance on a hosts file answer, which is
  // why the loop tests `done` before it waits.
  ares_getaddrinfo(channel.ch, name.c_str(), nullptr, &hints, dnsClientCallback, &answer);

  while (!answer.done) {
    // Tested at the top of each round, so it also catches a token that fired before the wake
    // callback was registered.
    if (cancel.cancelled()) {
      ares_cancel(channel.ch);  // runs the callback with ARES_ECANCELLED
      return dnsClientCancelError(cancel);
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      // Sockets with no wanted event are skipped, so the used entries stay packed at the front and
      // the wake descriptor goes right behind them at index n.
      if (ev) fds[n++] = pollfd{socks[i], ev, 0};
    }
    fds[n] = pollfd{wake->fd, POLLIN, 0};

    timeval maxWait{1, 0};
    timeval tv{};
    ares_timeout(channel.ch, &maxWait, &tv);
    // Rounded up to whole milliseconds so that poll does not return just before a time-out is due:
    // 1500 microseconds become 2 ms.
    auto wait = std::chrono::milliseconds(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
    if (auto d = cancel.deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
      // The caller's deadline can only shorten the wait: 250 ms left against a wait of 1000 gives
      // 250. A deadline already past gives a negative value, raised to 0 because poll takes a
      // negative time-out as "wait forever".
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n + 1), static_cast<int>(wait.count()));
    // An interrupted poll is no failure: the round goes on with no ready socket and the loop
    // starts again.
    if (pr < 0 && errno != EINTR) return failf("lookup {}: poll: {}", name, std::strerror(errno));
    bool any = false;
    for (int i = 0; pr > 0 && i < n; ++i) {
      if (!fds[i].revents) continue;
      any = true;
      // Errors and hang-ups are handed over as readable, so that c-ares reads the socket and
      // learns of the failure; otherwise poll would keep reporting the same event.
      bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool wr = fds[i].revents & POLLOUT;
      ares_process_fd(channel.ch, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
  }

  if (answer.status == ARES_ECANCELLED || answer.status == ARES_EDESTRUCTION) return dnsClientCancelError(cancel);
  // A name that exists without addresses is an empty answer, not a failure.
  if (answer.status != ARES_SUCCESS && answer.status != ARES_ENODATA) {
    if (answer.status == ARES_ENOTFOUND) return failf("lookup {}: no such host", name);
    return failf("lookup {}: {}", name, ares_strerror(answer.status));
  }
  std::vector<std::string> out;
  for (auto* group : {&answer.v4, &answer.v6})
    for (auto& a : *group)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  return out;
}

Result<DNSClient> checkResolver() {
  auto text = dnsClientEnv("DNS_CHECK_RESOLVER").value_or(kDefaultCheckResolver);
  auto server = parseDNSServer(text);
  if (!server) return failWrap("DNS_CHECK_RESOLVER", server.error());
  // The total covers retries as well, so it ends the lookup even while c-ares is still waiting on
  // a further attempt.
  return DNSClient(*server, DNSLimits{.Attempt = std::chrono::seconds(5), .Tries = 2, .Total = std::chrono::seconds(10)},
                   /*hostsFile=*/false);
}

Result<std::vector<std::string>> lookupHost(const CancelToken& cancel, std::string_view host) {
  std::optional<DNSServer> server;
  if (auto text = dnsClientEnv("DNS_HOST_RESOLVER")) {
    auto s = parseDNSServer(*text);
    if (!s) return failWrap("DNS_HOST_RESOLVER", s.error());
    server = *s;
  }
  // The hosts file stays enabled by default, so it still answers first when DNS_HOST_RESOLVER
  // replaces the name servers.
  return DNSClient(server, DNSLimits{}).Lookup(cancel, host);
}

// Only parses the values and sends no query, so a well-formed address of an unreachable server
// passes. It stops at the first bad variable.
Status checkResolverSettings() {
  for (const char* name : {"DNS_CHECK_RESOLVER", "DNS_HOST_RESOLVER"})
    if (auto text = dnsClientEnv(name))
      if (auto s = parseDNSServer(*text); !s) return failWrap(name, s.error());
  return ok();
}

Result<std::string> curlResolveEntry(const CancelToken& cancel, std::string_view host, std::string_view port) {
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  const std::string literal(bare.substr(0, bare.find('%')));
  if (::inet_pton(AF_INET, literal.c_str(), buf) == 1 || ::inet_pton(AF_INET6, literal.c_str(), buf) == 1)
    return std::string();
  auto addrs = lookupHost(cancel, bare);
  if (!addrs) return std::unexpected(addrs.error());
  // Lookup reports a name without addresses as success, but an entry with nothing after the port
  // would give libcurl no address to dial.
  if (addrs->empty()) return failf("lookup {}: no such host", bare);
  std::string entry = fmt::format("{}:{}:", bare, port);
  for (std::size_t i = 0; i < addrs->size(); ++i) {
    const auto& a = (*addrs)[i];
    if (i > 0) entry += ',';
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return entry;
}

}  // namespace hd::services

// A small extension for the registry's tests. Serves HTTP on --port=N (http type) or on
// $EXT_SOCKET (native type) and records how it was started and what it was sent.
//
// Routes: GET /health (status HEALTH_STATUS, default 200); GET /info (argv, env, cwd, open
// descriptors, pid, pgid, signal state, grandchild pid); GET /requests (hook requests
// received); POST /hooks/<name> (waits HOOK_DELAY_MS, answers HOOK_STATUS, default 200);
// GET /download?size=N&pause_ms=P (N bytes "x" in chunks of 64 KiB, P ms apart, chunked);
// GET /downloads (how many downloads ended complete and how many lost their reader);
// POST or PUT /upload?pause_ms=P (reads a body of any length, chunked or not, P ms between
// reads, and answers its size and SHA-256 without keeping it); GET /uploads (how many
// uploads are being read, how many ended complete and how many lost their sender, the last
// one's size and SHA-256);
// GET /exit (ends the process without answering); anything else is echoed back.
// Settings (environment): EXIT_AT_ONCE=<code> ends before serving; IGNORE_TERM=1 ignores
// SIGTERM; GRANDCHILD=1 forks a child that keeps the listening socket open.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs a small HTTP server that reports on its own start and on the traffic it gets. main() notes
// the inherited descriptors, opens a TCP or Unix listener, may fork a child, builds the start
// report and then hands each accepted connection to a detached thread running serve(). serve()
// reads one request, answers it or passes it to download() or upload(), and closes the connection.
// The threads share the counters, the hook records and the last upload under requestsMu; info
// needs no lock because it is complete before the first thread starts.
extern char** environ;

namespace {

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

std::string jsonList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + jsonString(v[i]);
  return out + "]";
}

// Unset and empty both give the default. Text that is not a number gives 0, as atoi does.
int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

std::string info;  // fixed at start
std::mutex requestsMu;
std::vector<std::string> requests;  // JSON objects
int downloadsDone = 0, downloadsCut = 0;  // under requestsMu

std::size_t queryNumber(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return 0;
  // The leading & lets the first parameter match like the others and keeps a key from matching the
  // end of a longer name. For ?size=10&pause_ms=5 the key pause_ms is found at 8, and 8 + 8 + 2 =
  // 18 is where the 5 stands. A missing key gives 0.
  std::string query = "&" + target.substr(q + 1);
  auto at = query.find("&" + key + "=");
  return at == std::string::npos ? 0 : std::strtoull(query.c_str() + at + key.size() + 2, nullptr, 10);
}

// send() may take only part of the data, so the loop goes on from the offset. MSG_NOSIGNAL turns a
// closed peer into a false result; without it SIGPIPE could end the whole process.
bool sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void download(int fd, std::size_t size, int pauseMs) {
  bool whole = sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
                           "Connection: close\r\nX-Upstream: 1\r\n\r\n");
  const std::string block(64 * 1024, 'x');
  for (std::size_t sent = 0; whole && sent < size;) {
    // The last chunk is the remainder: size 100000 goes out as 65536 bytes (10000 in hex) and
    // 34464 bytes (86a0). Size 0 skips the loop and sends only the closing chunk.
    std::size_t n = std::min(block.size(), size - sent);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", n);
    whole = sendAll(fd, len + block.substr(0, n) + "\r\n");
    sent += n;
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  // The closing chunk is sent only if all before it went out. A download counts as complete once
  // the socket has taken every byte, which does not prove that the reader has read them.
  whole = whole && sendAll(fd, "0\r\n\r\n");
  std::lock_guard lk(requestsMu);
  (whole ? downloadsDone : downloadsCut)++;
}

// Declared early because upload() answers through it.
void respond(int fd, int status, const std::string& body);

int uploadsReading = 0, uploadsDone = 0, uploadsCut = 0;  // under requestsMu
// Also under requestsMu. It starts as an empty object so that GET /uploads is valid JSON before
// the first upload.
std::string lastUpload = "{}";

// Reads more of the connection into `in`; false once it ended.
bool more(int fd, std::string& in) {
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in.append(buf, static_cast<std::size_t>(n));
  return true;
}

// The body after the head (its first bytes already in `in`), hashed as it arrives.
void upload(int fd, std::string in, bool chunked, std::size_t length, int pauseMs) {
  {
    // The lock covers only the counter, so GET /uploads can answer while this upload is still
    // being read.
    std::lock_guard lk(requestsMu);
    ++uploadsReading;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::size_t size = 0;
  // Hashes, counts and drops the first n bytes of the buffer, so memory stays small however long
  // the body is. n must not exceed in.size(). The pause slows the reading, which lets a sender run
  // into a full socket.
  auto take = [&](std::size_t n) {
    EVP_DigestUpdate(md, in.data(), n);
    size += n;
    in.erase(0, n);
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  };
  bool whole = true;
  if (!chunked) {
    // Bytes that came with the head are used before the socket is read again. A length of 0 skips
    // the loop and counts as a complete, empty body.
    while (size < length) {
      if (in.empty() && !more(fd, in)) {
        whole = false;
        break;
      }
      take(std::min(in.size(), length - size));
    }
  } else {
    for (;;) {
      std::size_t eol;
      // If the connection ends here, eol is still npos, which the next test takes as a cut upload.
      while ((eol = in.find("\r\n")) == std::string::npos)
        if (!more(fd, in)) break;
      if (eol == std::string::npos) {
        whole = false;
        break;
      }
      // The size is hexadecimal and parsing stops at the first other character, so a line of
      // 1a;x=1 gives 26 and its extension is ignored.
      std::size_t chunk = std::strtoull(in.c_str(), nullptr, 16);
      in.erase(0, eol + 2);
      if (chunk == 0) {
        // After the zero chunk come optional trailer lines and a blank line. Without trailers the
        // buffer starts with the line break itself; with them, the end shows as two line breaks in
        // a row.
        while (in.find("\r\n") != 0 && in.find("\r\n\r\n") == std::string::npos)
          if (!more(fd, in)) break;
        break;
      }
      // A chunk may arrive in several reads. If the connection ends first, chunk stays above 0 and
      // the test below marks the upload as cut.
      while (chunk > 0) {
        if (in.empty() && !more(fd, in)) break;
        std::size_t n = std::min(in.size(), chunk);
        take(n);
        chunk -= n;
      }
      // The line break after a chunk's data can arrive split, so both bytes are awaited. They go
      // through erase() and not take(), which keeps the framing out of the size and the hash.
      while (in.size() < 2)
        if (!more(fd, in)) break;
      if (chunk > 0 || in.size() < 2) {
        whole = false;
        break;
      }
      in.erase(0, 2);
    }
  }
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md, digest, &dlen);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned i = 0; i < dlen; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  std::string answer = "{\"size\":" + std::to_string(size) + ",\"sha256\":\"" + hex + "\"}";
  {
    // Updated before the answer is sent, so a client that has its answer and then asks GET
    // /uploads finds this upload counted. A cut upload is recorded too, with the size and hash of
    // what arrived.
    std::lock_guard lk(requestsMu);
    --uploadsReading;
    (whole ? uploadsDone : uploadsCut)++;
    lastUpload = answer;
  }
  // A cut upload gets no answer; serve() just closes the connection.
  if (whole) respond(fd, 200, answer);
}

std::vector<std::string> inheritedFds() {
  std::vector<std::string> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* ent = ::readdir(d)) {
      if (ent->d_name[0] == '.') continue;
      // Reading the directory opens a descriptor of its own, which would otherwise be listed as
      // inherited.
      if (std::atoi(ent->d_name) == own) continue;
      fds.emplace_back(ent->d_name);
    }
    ::closedir(d);
  }
  return fds;
}

std::string startInfo(int argc, char** argv, const std::vector<std::string>& fds, int grandchild) {
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  char cwd[4096] = {};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  // A null new action makes sigaction() only report the current one; the null set does the same
  // for sigprocmask() below.
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  int nblocked = 0;
  // Counts the blocked signals among 1 to 31, the standard ones. A clean start gives 0.
  for (int s = 1; s < 32; ++s) nblocked += sigismember(&blocked, s) == 1;
  return "{\"argv\":" + jsonList(args) + ",\"env\":" + jsonList(env) + ",\"cwd\":" + jsonString(cwd) +
         ",\"fds\":" + jsonList(fds) + ",\"pid\":" + std::to_string(::getpid()) +
         ",\"pgid\":" + std::to_string(::getpgrp()) + ",\"grandchild\":" + std::to_string(grandchild) +
         ",\"sigpipe_default\":" + (sa.sa_handler == SIG_DFL ? "true" : "false") +
         ",\"blocked\":" + std::to_string(nblocked) + "}";
}

void respond(int fd, int status, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  std::string all = head + body;
  std::size_t off = 0;
  // A failed send ends the loop quietly, since there is nobody left to tell.
  while (off < all.size()) {
    ssize_t n = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

// Owns fd and handles one request on it. Each return path closes the descriptor.
void serve(int fd) {
  std::string in;
  char buf[4096];
  std::size_t headEnd;
  // A read can end anywhere, even inside the blank line, so the search runs over all that has come
  // in. Bytes after the blank line are the start of the body.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return (void)::close(fd);
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::string head = in.substr(0, headEnd);
  std::string body = in.substr(headEnd + 4);
  std::string method = head.substr(0, head.find(' '));
  // For GET /info HTTP/1.1, p1 is 4 and the next space is at 9, which gives the five characters of
  // /info. A query string stays part of path.
  std::size_t p1 = head.find(' ') + 1;
  std::string path = head.substr(p1, head.find(' ', p1) - p1);
  std::string host, contentType;
  std::size_t length = 0;
  std::vector<std::string> headers;
  // pos stands on the line break before a header. The head was cut before its final blank line, so
  // the last header has no break after it and next is npos, which also ends the loop.
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    headers.push_back(line);
    std::string lower = line;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Cut from the original line and not the lower-case copy, so that the value keeps its case.
    auto value = [&] { std::string v = line.substr(line.find(':') + 1); return v.erase(0, v.find_first_not_of(' ')); };
    if (lower.starts_with("host:")) host = value();
    if (lower.starts_with("content-type:")) contentType = value();
    if (lower.starts_with("content-length:")) length = std::strtoul(value().c_str(), nullptr, 10);
    pos = next;
  }
  // Branches off before the body is read. The loop further down would hold the whole body in
  // memory and ignore the pause between reads.
  if ((method == "POST" || method == "PUT") && (path == "/upload" || path.starts_with("/upload?"))) {
    bool chunked = false;
    for (const auto& h : headers) {
      std::string lower = h;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      chunked = chunked || (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos);
    }
    upload(fd, std::move(body), chunked, length, static_cast<int>(queryNumber(path, "pause_ms")));
    return (void)::close(fd);
  }
  // Stops early if the sender closes, and the handlers then see the shorter body.
  while (body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }

  if (method == "GET" && path.starts_with("/download?")) {
    download(fd, queryNumber(path, "size"), static_cast<int>(queryNumber(path, "pause_ms")));
  } else if (method == "GET" && path == "/downloads") {
    std::lock_guard lk(requestsMu);
    respond(fd, 200, "{\"done\":" + std::to_string(downloadsDone) + ",\"cut\":" + std::to_string(downloadsCut) + "}");
  } else if (method == "GET" && path == "/uploads") {
    std::lock_guard lk(requestsMu);
    respond(fd, 200, "{\"reading\":" + std::to_string(uploadsReading) + ",\"done\":" + std::to_string(uploadsDone) +
                         ",\"cut\":" + std::to_string(uploadsCut) +
                         ",\"last\":" + lastUpload + "}");
  } else if (method == "GET" && path == "/exit") {
    ::_exit(0);
  } else if (method == "GET" && path == "/health") {
    respond(fd, envInt("HEALTH_STATUS", 200), "{}");
  } else if (method == "GET" && path == "/info") {
    respond(fd, 200, info);
  } else if (method == "GET" && path == "/requests") {
    std::lock_guard lk(requestsMu);
    std::string out = "[";
    for (std::size_t i = 0; i < requests.size(); ++i) out += (i ? "," : "") + requests[i];
    respond(fd, 200, out + "]");
  } else if (path.starts_with("/hooks/")) {
    // Waits without the lock, so other requests go on meanwhile. The hook is recorded after the
    // wait, so GET /requests does not show it during the delay.
    if (int delay = envInt("HOOK_DELAY_MS", 0)) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    {
      std::lock_guard lk(requestsMu);
      requests.push_back("{\"method\":" + jsonString(method) + ",\"path\":" + jsonString(path) + ",\"host\":" +
                         jsonString(host) + ",\"content_type\":" + jsonString(contentType) + ",\"body\":" +
                         jsonString(body) + "}");
    }
    respond(fd, envInt("HOOK_STATUS", 200), "{}");
  } else {
    // Any path or method not matched above ends here, including /download without a query.
    respond(fd, 200, "{\"method\":" + jsonString(method) + ",\"path\":" + jsonString(path) + ",\"headers\":" +
                         jsonList(headers) + ",\"body\":" + jsonString(body) + "}");
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const auto fds = inheritedFds();  // before this program opens any of its own
  // Comes before any socket is opened. A value of 0 also ends the program, with exit code 0; only
  // an unset or empty one lets it go on.
  if (const char* code = std::getenv("EXIT_AT_ONCE"); code && *code) return std::atoi(code);
  if (envInt("IGNORE_TERM", 0)) ::signal(SIGTERM, SIG_IGN);

  int port = 0;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--port=", 7) == 0) port = std::atoi(argv[i] + 7);
  const char* sock = std::getenv("EXT_SOCKET");

  int lfd;
  // A port wins over EXT_SOCKET. An absent or unreadable port number is 0 and falls through to the
  // socket.
  if (port > 0) {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
  } else if (sock && *sock) {
    lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the structure starts zeroed, so the path
    // stays terminated. The unlink below is needed because bind() fails on a path that already
    // exists.
    std::strncpy(a.sun_path, sock, sizeof a.sun_path - 1);
    ::unlink(sock);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
  } else {
    return 2;
  }
  ::listen(lfd, 64);

  int grandchild = 0;
  if (envInt("GRANDCHILD", 0)) {
    // Forked before any thread exists and after listen(), so the child inherits the open listener.
    // Close-on-exec does not matter here, because the child never calls exec.
    grandchild = ::fork();
    if (grandchild == 0) {
      for (;;) ::pause();  // keeps the listener open, as a stray worker would
    }
  }
  // After the fork, because the report includes the child's pid, and before the first thread,
  // because threads read it without a lock.
  info = startInfo(argc, argv, fds, grandchild);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is simply tried again, so the loop runs until the process is ended.
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}

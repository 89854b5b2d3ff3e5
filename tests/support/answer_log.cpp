#include "support/answer_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "core/spooled_bytes.hpp"

namespace hd::test {

namespace {
int unrecordedScopes = 0;
}  // namespace

UnrecordedAnswers::UnrecordedAnswers() { ++unrecordedScopes; }
UnrecordedAnswers::~UnrecordedAnswers() { --unrecordedScopes; }

void recordAnswer(const http::Engine& engine, const http::Request& request, int status, const http::Headers& headers,
                  std::string_view body, bool cut) {
  static const char* dir = std::getenv("HOSTDECK_API_ANSWERS");
  if (!dir || !*dir || status == 0 || unrecordedScopes > 0) return;
  auto pattern = engine.Match(request.method, request.path);
  if (!pattern || (*pattern != "/health" && !pattern->starts_with("/api/v1/"))) return;
  auto type = http::findHeader(headers, "Content-Type");
  boost::json::object line{{"method", request.method}, {"pattern", *pattern}, {"status", status},
                           {"type", type ? std::string(*type) : std::string()}};
  // A body longer than the record keeps is not checked: its first bytes are no JSON.
  if (type && type->starts_with("application/json")) {
    if (cut) line["cut"] = true;
    else line["body"] = std::string(body);
  }
  auto text = boost::json::serialize(line) + "\n";
  // One file per process (the suites fork), each line in one append.
  auto file = std::string(dir) + "/" + std::to_string(getpid()) + ".jsonl";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

namespace {

// Passes every call on and keeps what was answered (a JSON body up to 1 MiB).
class KeepingWriter : public http::ResponseWriter {
 public:
  explicit KeepingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  void send(int status, http::Headers headers, std::string body) override {
    if (!inner_.answered()) keep(status, headers, body);
    inner_.send(status, std::move(headers), std::move(body));
  }
  bool begin(int status, http::Headers headers) override {
    if (!inner_.answered()) keep(status, headers, {});
    return inner_.begin(status, std::move(headers));
  }
  bool write(std::string_view chunk) override {
    if (body.size() < (1u << 20)) body.append(chunk);
    return inner_.write(chunk);
  }
  bool end() override { return inner_.end(); }
  bool answered() const override { return inner_.answered(); }
  // A body in a spool file goes on as one, so the server writes it from the file as it would
  // without the record; the record keeps its first bytes.
  void sendSpooled(int status, http::Headers headers, hd::SpooledBytes spooled) override {
    if (!inner_.answered()) {
      std::string first(static_cast<std::size_t>(std::min<std::uint64_t>(spooled.size(), 1u << 20)), '\0');
      auto n = spooled.readAt(0, first.data(), first.size());
      first.resize(n ? *n : 0);
      keep(status, headers, first);
      cut = spooled.size() > first.size();
    }
    inner_.sendSpooled(status, std::move(headers), std::move(spooled));
  }

  int status = 0;
  http::Headers headers;
  std::string body;
  bool cut = false;  // the body is longer than `body`

 private:
  void keep(int s, const http::Headers& h, std::string_view b) {
    status = s;
    headers = h;
    body = std::string(b.substr(0, 1u << 20));
  }
  http::ResponseWriter& inner_;
};

}  // namespace

void serveRecorded(const http::Engine& engine, http::Request& request, http::ResponseWriter& w) {
  KeepingWriter keeping(w);
  engine.Serve(request, keeping);
  recordAnswer(engine, request, keeping.status, keeping.headers, keeping.body, keeping.cut);
}

}  // namespace hd::test

/*
 * Tests mail sending from the text of a message up to whole SMTP dialogues. The encoding and
 * header tests compare strings only, while the session tests run sendMailLocal against FakeSMTP,
 * which answers on a loopback port from its own thread. A test sets the scripted replies before
 * start() and calls join() before it reads received or data, because the server thread fills those
 * without a lock. The last test has no server and looks at the errors Mailer gives when no session
 * comes about.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "services/mailer.hpp"

namespace hd::services {
namespace {

TEST(QuotedPrintable, Encoding) {
  // The "=" of a soft break counts towards the 76 characters, so 100 plain ones break after 75. An
  // escape is never split: after 74 characters "=3D" would end at 77 and moves down whole, after
  // 72 it ends at 75 and stays. A lone LF becomes CRLF, but a lone CR is escaped.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a=b", "a=3Db"},
      {"\xc3\xbc", "=C3=BC"},
      {"a\rb", "a=0Db"},
      {"a\nb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"tab\tand space ", "tab\tand space "},
      {std::string(100, 'x'), std::string(75, 'x') + "=\r\n" + std::string(25, 'x')},
      {std::string(74, 'x') + "=", std::string(74, 'x') + "=\r\n=3D"},
      {std::string(72, 'x') + "=", std::string(72, 'x') + "=3D"},
  };
  for (const auto& tc : cases) EXPECT_EQ(encodeQuotedPrintable(tc.in), tc.want) << tc.in;
  // No output line is longer than 76 characters.
  auto out = encodeQuotedPrintable(std::string(500, '\xff'));
  // Each 0xff byte takes three characters, so 500 of them give 1500 and force many soft breaks.
  // The measured length includes the "=" of the break but not the CRLF.
  std::size_t start = 0, nl;
  while ((nl = out.find("\r\n", start)) != std::string::npos) {
    EXPECT_LE(nl - start, 76u);
    start = nl + 2;
  }
}

TEST(MessageHeaders, SubjectAndMessageID) {
  EXPECT_EQ(encodeSubject("Hello world"), "Hello world");
  // Plain ASCII passes as it is; other text becomes one encoded word, the Base64 of its UTF-8
  // bytes.
  EXPECT_EQ(encodeSubject("Grüße"), "=?UTF-8?B?R3LDvMOfZQ==?=");
  auto id = generateMessageID("Panel <noreply@example.org>");
  EXPECT_TRUE(id.starts_with("<") && id.ends_with("@example.org>")) << id;
  EXPECT_EQ(id.find('.'), 17u);  // 16 hex digits, then the dot
  // The domain comes from the sender, with localhost in its place when there is no "@" or nothing
  // after it.
  EXPECT_TRUE(generateMessageID("nobody").ends_with("@localhost>"));
  EXPECT_TRUE(generateMessageID("x@").ends_with("@localhost>"));
}

TEST(MessageHeaders, LayoutInOrder) {
  auto m = BuildRFC5322Message("a@example.org", "b@example.org", "Hi", "body=1", "");
  // The last entry also holds the blank line and the start of the body, so X-Mailer has to be the
  // final header.
  const char* order[] = {"Date: ", "Message-ID: <", "From: a@example.org\r\n", "To: b@example.org\r\n",
                         "Subject: Hi\r\n", "MIME-Version: 1.0\r\n",
                         "Content-Type: text/plain; charset=UTF-8\r\n",
                         "Content-Transfer-Encoding: quoted-printable\r\n", "Auto-Submitted: auto-generated\r\n",
                         "X-Mailer: Tolvar\r\n\r\nbody=3D1"};
  std::size_t pos = 0;
  // Each search starts where the previous header was found, so a header that is present but out of
  // order fails too.
  for (auto* h : order) {
    auto p = m.find(h, pos);
    ASSERT_NE(p, std::string::npos) << h;
    pos = p;
  }
  EXPECT_TRUE(m.ends_with("body=3D1"));
}

// A scripted SMTP server on loopback: answers by command verb, records the dialogue.
class FakeSMTP {
 public:
  // Lines starting "250-" announce more to come and "250 " ends the reply. The default offers no
  // STARTTLS.
  std::string ehlo = "250-fake\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n";
  // The key END is not a command: it holds the answer to the lone dot that ends the message. Set
  // the map before start(), since the server thread reads it.
  std::map<std::string, std::string> replies;  // verb -> reply line(s), overriding defaults
  std::vector<std::string> received;
  // Message lines as they came over the wire, each ended by a bare LF, with doubled dots left in
  // and the final dot left out.
  std::string data;

  // Port 0 lets the system pick a free port, which getsockname then reads back. Listening starts
  // here and not in the thread, so a client may connect before accept is reached.
  FakeSMTP() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
  }
  // The thread still uses the listening socket, so it is joined before the close; destroying a
  // joinable std::thread would also end the program.
  ~FakeSMTP() {
    if (t_.joinable()) t_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void start() {
    t_ = std::thread([this] { serve(); });
  }
  void join() {
    if (t_.joinable()) t_.join();
  }

 private:
  // Serves a single connection and then returns, so every session needs a FakeSMTP of its own.
  // accept has no time limit, so once started the server needs a client before join() can return.
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // A client that falls silent makes recv fail after five seconds, which ends the loop and lets
    // join() return.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // MSG_NOSIGNAL turns a write to a client that has already hung up into an error instead of a
    // SIGPIPE that would kill the test program.
    auto say = [&](const std::string& s) { ::send(c, s.data(), s.size(), MSG_NOSIGNAL); };
    say("220 fake ESMTP\r\n");
    std::string buf;
    bool inData = false;
    for (;;) {
      // One recv may bring half a line or several, so more is read only when no complete line is
      // left in the buffer.
      auto nl = buf.find("\r\n");
      if (nl == std::string::npos) {
        char tmp[1024];
        auto n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      if (inData) {
        if (line == ".") {
          inData = false;
          say(reply("END", "250 queued\r\n"));
        } else {
          data += line + "\n";
        }
        continue;
      }
      received.push_back(line);
      std::string verb = line.substr(0, line.find_first_of(" :"));
      if (verb == "EHLO") say(reply(verb, ehlo));
      else if (verb == "DATA") {
        auto r = reply(verb, "354 go ahead\r\n");
        // Only a 354 switches to message lines. After a scripted 554 the next line must still be
        // read as a command, or a QUIT would be taken for text.
        inData = r.starts_with("354");
        say(r);
      } else if (verb == "QUIT") {
        say(reply(verb, "221 bye\r\n"));
        break;
      } else if (verb == "AUTH") say(reply(verb, "235 ok\r\n"));
      else say(reply(verb, "250 ok\r\n"));
    }
    ::close(c);
  }
  std::string reply(const std::string& verb, const std::string& def) {
    auto it = replies.find(verb);
    return it == replies.end() ? def : it->second;
  }
  int fd_;
  unsigned short port_;
  std::thread t_;
};

TEST(SMTPSession, Dialogues) {
  struct Case {
    std::string name;
    std::string ehlo;
    std::map<std::string, std::string> replies;
    // The host is only the name the session is judged by; the connection itself goes to
    // srv.addr(). That is how mail.example gets the rules for a remote server while the dialogue
    // stays on loopback.
    std::string host, user;
    std::string wantErr;  // empty: success
    // Tells a refusal by the server from one by the client: "auth: unencrypted connection" must
    // come up before any AUTH line, and with it the password, has been sent.
    bool wantAuthSent;
  } cases[] = {
      {"plain local", "", {}, "localhost", "", "", false},
      {"starttls refused on local host", "250-fake\r\n250 STARTTLS\r\n", {{"STARTTLS", "454 TLS not available\r\n"}},
       "localhost", "", "", false},
      {"starttls refused on remote host", "250-fake\r\n250 STARTTLS\r\n",
       {{"STARTTLS", "454 TLS not available\r\n"}}, "mail.example", "", "STARTTLS: 454 TLS not available", false},
      {"auth without tls to remote host", "", {}, "mail.example", "user", "auth: unencrypted connection", false},
      {"auth refused", "", {{"AUTH", "535 bad credentials\r\n"}}, "localhost", "user", "auth: 535 bad credentials",
       true},
      {"auth accepted locally", "", {}, "127.0.0.1", "user", "", true},
      {"recipient refused", "", {{"RCPT", "550 no such user\r\n"}}, "localhost", "", "RCPT TO: 550 no such user",
       false},
      {"sender refused", "", {{"MAIL", "553 sender rejected\r\n"}}, "localhost", "", "MAIL FROM: 553 sender rejected",
       false},
      {"data refused", "", {{"DATA", "554 no\r\n"}}, "localhost", "", "DATA: 554 no", false},
      {"end of data refused", "", {{"END", "552 too big\r\n"}}, "localhost", "", "close data: 552 too big", false},
  };
  for (auto& tc : cases) {
    FakeSMTP srv;
    if (!tc.ehlo.empty()) srv.ehlo = tc.ehlo;
    srv.replies = tc.replies;
    srv.start();
    auto st = sendMailLocal(srv.addr(), tc.host, tc.user, "secret", "from@example.org", "to@example.org",
                            "Subject: x\r\n\r\nline one\r\n.hidden line\r\n");
    srv.join();
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(st) << tc.name << ": " << st.error().msg;
      // The line ".hidden line" arrives with its dot doubled, since a line starting with a dot
      // could otherwise be taken for the end of the message.
      EXPECT_EQ(srv.data, "Subject: x\n\nline one\n..hidden line\n") << tc.name;
      EXPECT_EQ(srv.received.back(), "QUIT") << tc.name;
    } else {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().msg, tc.wantErr) << tc.name;
    }
    bool authSent = std::any_of(srv.received.begin(), srv.received.end(),
                                [](auto& l) { return l.starts_with("AUTH"); });
    EXPECT_EQ(authSent, tc.wantAuthSent) << tc.name;
  }
}

TEST(SMTPSession, EnvelopeExtensionsAndHeaderInjection) {
  FakeSMTP srv;
  srv.start();
  ASSERT_TRUE(sendMailLocal(srv.addr(), "localhost", "", "", "a@x.org", "b@x.org", "m"));
  srv.join();
  EXPECT_EQ(srv.received[0], "EHLO localhost");
  // BODY=8BITMIME is there because the default EHLO reply offers that extension.
  EXPECT_EQ(srv.received[1], "MAIL FROM:<a@x.org> BODY=8BITMIME");
  EXPECT_EQ(srv.received[2], "RCPT TO:<b@x.org>");

  FakeSMTP srv2;
  srv2.start();
  // The recipient carries a line break and a second RCPT command; the send has to fail at this
  // step rather than pass both on.
  auto st = sendMailLocal(srv2.addr(), "localhost", "", "", "a@x.org", "b@x.org\r\nRCPT TO:<c@x.org>", "m");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "RCPT TO: smtp: A line must not contain CR or LF");
  ::shutdown(0, 0);
  srv2.join();
}

TEST(Mailer, RefusesWithoutSenderAndReportsDialFailure) {
  Mailer m;
  m.Host = "127.0.0.1";
  m.Port = "1";
  // A missing sender is reported before any dialling: the host and port set above would give the
  // dial error instead.
  EXPECT_EQ(m.Send("to@x.org", "s", "b").error().msg, "SMTP From address not configured");
  m.From = "from@x.org";
  auto st = m.Send("to@x.org", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with("dial 127.0.0.1:1: ")) << st.error().msg;
}

}  // namespace
}  // namespace hd::services

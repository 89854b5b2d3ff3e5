// Outgoing e-mail: message building (RFC 5322 with quoted-printable bodies) and delivery
// over one SMTP session per message, with STARTTLS and PLAIN authentication. No queue and
// no retry; the caller gets the session's error.
#pragma once
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hd::services {

// The plain-text sender configured once from the SMTP_ environment variables.
struct Mailer {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string From;

  Status Send(std::string_view to, std::string_view subject, std::string_view body) const;
};

// The whole message; an empty content type means "text/plain; charset=UTF-8".
std::string BuildRFC5322Message(std::string_view from, std::string_view to, std::string_view subject,
                                std::string_view body, std::string_view contentType);
std::string encodeQuotedPrintable(std::string_view body);
std::string encodeSubject(std::string_view subject);
std::string generateMessageID(std::string_view from);

// One SMTP session: connect to `addr` ("host:port"), greet, STARTTLS when offered, PLAIN
// authentication when `user` is set, one recipient, the message, QUIT.
Status sendMailLocal(std::string_view addr, std::string_view host, std::string_view user,
                     std::string_view password, std::string_view from, std::string_view to,
                     std::string_view message);

}  // namespace hd::services

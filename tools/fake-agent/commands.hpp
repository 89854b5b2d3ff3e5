// Test knobs of the fake agent's command route (POST /api/v1/system/run-command): answers
// by the exact command text, kept until replaced. A command without one answers stdout
// "ok\n", empty stderr, exit code 0.
//
//   fake::answerCommand(*agent, "find /var/www -name x", fake::commandOutput("", "denied", 1));
//   fake::answerCommand(*agent, "wp core version", fake::Reply::error(500, "agent busy"));
#pragma once
#include <string>

#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

// The answer envelope of a command that ran: {"data": {"stdout", "stderr", "exit_code"}}.
Reply commandOutput(std::string out, std::string err = "", int exitCode = 0);

// Every later request with exactly this command gets `reply` (any Reply: an output, an HTTP
// failure, a dropped connection).
void answerCommand(FakeAgent& agent, std::string command, Reply reply);

}  // namespace hd::fake

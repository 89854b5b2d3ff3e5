// The install script filled with hostile values: still valid shell, clean for shellcheck,
// and its six assignments yield exactly the values while running nothing; the role test;
// the one-line command's quoting.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "handlers/settings/settings.hpp"

namespace hd::handlers {
namespace {

namespace fs = std::filesystem;

// Owns one scratch directory per test. Scripts are written and run there, so a stray file made by
// an injected command can be found and is removed with the rest.
struct installScriptTmp {
  fs::path dir;
  installScriptTmp() {
    std::string t = (fs::temp_directory_path() / "hd-install-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why it needs the mutable buffer of
    // `t` and not a temporary or a literal.
    dir = ::mkdtemp(t.data());
  }
  // Runs also when an ASSERT leaves the test early, so a failed run leaves no directory behind.
  ~installScriptTmp() { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a shell. Binary mode writes the bytes unchanged.
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  }
};

// Exit status and standard output of `cmd` run by /bin/sh.
std::pair<int, std::string> installRun(const std::string& cmd) {
  // popen captures standard output only; callers that want diagnostics add 2>&1 to the command.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose waits for the child and returns a wait status, not an exit code. A command ended by a
  // signal is reported as -1.
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Works for paths without a single quote, as one would end the quoting.
std::string installQuote(const fs::path& p) { return "'" + p.string() + "'"; }

// Each value aims at one way out of a double-quoted assignment: a closing quote, both forms of
// command substitution, a final backslash that would escape the closing quote, a line break,
// variable expansion, and text that looks like a placeholder.
const std::string kHostileNames[] = {
    "plain",
    "say \"hi\"",
    "$(touch pwned)",
    "`touch pwned`",
    "trailing\\",
    "two\nlines",
    "{{.Token}} and {{.AgentToken}}",
    "Müller & Söhne ☃",
    "${HOME} $$ ' ; rm -rf /",
};

TEST(InstallScript, HostileValuesStayLiteral) {
  installScriptTmp tmp;
  for (const auto& name : kHostileNames) {
    SCOPED_TRACE(name);
    // The two tokens use different letters, so a script that swapped them would fail the
    // comparison below.
    InstallScriptValues v{name, "http://panel.example:8080", std::string(64, 'a'), "50000", std::string(64, 'b'),
                          "web,mail_gateway"};
    const std::string script = fillInstallScript(installScriptTemplate(), v);
    EXPECT_EQ(script.find("{{.Name}}"), std::string::npos);
    auto file = tmp.write("install.sh", script);
    // bash -n parses the script without running it.
    EXPECT_EQ(installRun("bash -n " + installQuote(file) + " 2>&1").first, 0);
    auto sc = installRun("shellcheck " + installQuote(file) + " 2>&1");
    EXPECT_EQ(sc.first, 0) << sc.second;

    // Only the six assignments, sourced in a subshell inside the scratch directory.
    auto begin = script.find("SERVER_NAME=");
    // The search includes the line break before REPO_URL, so the slice ends after the sixth
    // assignment; the break it drops is added again when head.sh is written.
    auto end = script.find("\nREPO_URL=");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    auto head = tmp.write("head.sh", script.substr(begin, end - begin) + "\n");
    // printf repeats its format for each argument, ending every value with the byte 037. That
    // keeps a value with a line break distinguishable from two values. The single quotes leave the
    // variables to the inner bash, which has sourced the file.
    auto out = installRun("cd " + installQuote(tmp.dir) + " && bash -c '. ./head.sh; printf \"%s\\037\" \"$SERVER_NAME\" "
                          "\"$PANEL_URL\" \"$INSTALL_TOKEN\" \"$AGENT_PORT\" \"$AGENT_TOKEN\" \"$SERVER_ROLES\"'");
    ASSERT_EQ(out.first, 0);
    EXPECT_EQ(out.second, name + "\037" + v.panelURL + "\037" + v.token + "\037" + v.port + "\037" + v.agentToken +
                              "\037" + v.roles + "\037");
    // The working directory was the scratch directory, so an executed "touch pwned" would have
    // left its file here.
    EXPECT_FALSE(fs::exists(tmp.dir / "pwned"));
  }
}

TEST(InstallScript, HasRole) {
  installScriptTmp tmp;
  const std::string script = fillInstallScript(installScriptTemplate(), {"n", "http://p", "t", "50000", "a", "x"});
  auto begin = script.find("has_role() {");
  auto end = script.find("\n}\n", begin);
  ASSERT_NE(begin, std::string::npos);
  // The three characters of "\n}\n" are included so that the function keeps its closing brace.
  auto fn = tmp.write("fn.sh", script.substr(begin, end + 3 - begin));
  struct Case {
    std::string roles, role;
    bool has;
  };
  // An entry must equal the role as a whole, so "webmail" is not "web". Spaces are not trimmed:
  // "web, dns" holds the entry " dns", which does not match "dns". The entry "standalone" grants
  // any role asked for here, also when listed beside others.
  for (const auto& c : {Case{"standalone", "dns", true}, Case{"standalone", "mail_storage", true},
                        Case{"web,dns", "dns", true}, Case{"web, dns", "dns", false}, Case{"web, dns", "web", true},
                        Case{"web,standalone", "mail_gateway", true}, Case{"webmail", "web", false},
                        Case{"mail_gateway", "mail", false}}) {
    SCOPED_TRACE(c.roles + " / " + c.role);
    // has_role is the last command, so its status becomes the exit status of bash.
    auto r = installRun("SERVER_ROLES='" + c.roles + "' bash -c '. " + fn.string() + "; has_role " + c.role + "'");
    EXPECT_EQ(r.first == 0, c.has);
  }
}

TEST(InstallScript, OneLinerQuotesTheURL) {
  // The quote inside the URL forces the '\'' form: close the quoting, add an escaped quote, open
  // it again.
  const std::string url = "http://pan'el.example/api/v1/agent-install/abc";
  const std::string line = installOneLiner(url);
  EXPECT_EQ(line, "curl -sL 'http://pan'\\''el.example/api/v1/agent-install/abc' | sudo bash");
  // The shell sees one word, the URL as given.
  std::string words = line.substr(std::string("curl -sL ").size(), line.size() - std::string("curl -sL ").size() -
                                                                       std::string(" | sudo bash").size());
  // The "_" fills $0, so the URL starts at $1. Each word is printed in its own brackets, and a URL
  // split in two would show as two pairs.
  auto p = installRun("bash -c 'for w in \"$@\"; do printf \"[%s]\" \"$w\"; done' _ " + words);
  EXPECT_EQ(p.second, "[" + url + "]");
}

TEST(InstallScript, FillsInOnePass) {
  // The name's value is itself a placeholder and must survive, which repeated replacement over the
  // whole text would break. An unknown placeholder stays as it is, and "r$" gains a backslash
  // because it lands between double quotes.
  const std::string out =
      fillInstallScript("A=\"{{.Name}}\" B=\"{{.Token}}\" C=\"{{.Roles}}\" {{.Unknown}}", {"{{.Token}}", "", "tok", "", "", "r$"});
  EXPECT_EQ(out, "A=\"{{.Token}}\" B=\"tok\" C=\"r\\$\" {{.Unknown}}");
}

}  // namespace
}  // namespace hd::handlers

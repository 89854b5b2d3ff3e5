// Extension processes: how they are started, probed, stopped and replaced.
#include <algorithm>

#include "integration/extensions/extension_fixture.hpp"
#include "support/eventually.hpp"

namespace hd::test {
namespace {

// Starts real child processes through the registry and checks their environment, health probing,
// stopping and replacement. A test installs extensions whose settings steer the child's behaviour,
// such as ignoring the stop signal or failing its health check, then starts them and asks the
// child itself over /info what it was given. Facts needed after a stop, such as pids and ports,
// are fetched while the child still answers. Ends of processes show up in the log, so captures are
// opened before the event they watch.
class ExtensionRegistryTest : public ExtensionTest {};

bool hasEntry(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}
// The "=" belongs to the search: without it "PORT" would also match a name such as "PORTAL".
bool hasName(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
}

TEST_F(ExtensionRegistryTest, HTTPExtensionGetsItsPortDirectoryAndSettingsButNoServerSecrets) {
  ::setenv("JWT_SECRET", "server-secret", 1);
  ::setenv("DB_PASSWORD", "db-secret", 1);
  ::setenv("LC_TIME", "C", 1);
  // The entrypoint has extra blanks that must not turn into empty arguments. The setting "port"
  // collides on purpose with the PORT variable the registry assigns.
  install("http-ext", "http", {{"api_key", "v1"}, {"port", "7"}}, "null", true, "  ./bin/ext   --flag   ");
  // Written straight to the table, past SaveSettings, so the value is plain text that cannot be
  // decrypted.
  models::ExtensionSetting broken;  // not sealed under the field key
  broken.ExtensionID = "http-ext";
  broken.Key = "raw";
  broken.Value = "stored-as-is";
  ASSERT_TRUE(db().insert(broken));

  LogCapture logs;
  auto opts = options();
  auto& r = registry(opts);
  ASSERT_TRUE(r.StartExtension("http-ext"));
  ::unsetenv("JWT_SECRET");
  ::unsetenv("DB_PASSWORD");
  auto e = r.GetRunning("http-ext");
  ASSERT_TRUE(e);
  // Each test's first start gets firstPort; later starts count up from there.
  EXPECT_EQ(e->Port, opts.firstPort);

  auto info = get("http-ext", "/info");
  ASSERT_TRUE(info.is_object());
  auto argv = strings(info, "argv");
  // The entrypoint is joined to the directory as text, so "./" survives in the path. The assigned
  // port comes last as an argument and is not affected by the setting that replaces PORT.
  EXPECT_EQ(argv, (std::vector<std::string>{extDir("http-ext") + "/./bin/ext", "--flag",
                                            fmt::format("--port={}", opts.firstPort)}));
  // The kernel reports the working directory with links resolved, hence the canonical path here,
  // while PWD below carries the path as it was configured.
  EXPECT_EQ(info.at("cwd").as_string(), fs::canonical(extDir("http-ext")).string());
  auto env = strings(info, "env");
  EXPECT_TRUE(hasEntry(env, "PWD=" + extDir("http-ext")));
  EXPECT_TRUE(hasEntry(env, "EXT_DATA_DIR=" + root_ + "/run/http-ext/data"));
  EXPECT_TRUE(hasEntry(env, "API_KEY=v1"));
  EXPECT_TRUE(hasEntry(env, "PORT=7")) << "the setting replaces the assigned PORT";
  EXPECT_TRUE(hasEntry(env, "RAW=stored-as-is"));
  // LC_TIME comes from the server's environment, so the child's environment is filtered, not
  // emptied.
  EXPECT_TRUE(hasEntry(env, "LC_TIME=C"));
  EXPECT_TRUE(hasName(env, "PATH"));
  // With two PORT entries it would depend on the child's lookup which one counts, so there must be
  // exactly one.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& s) { return s.starts_with("PORT="); }), 1);
  EXPECT_FALSE(hasName(env, "JWT_SECRET"));
  EXPECT_FALSE(hasName(env, "DB_PASSWORD"));
  // Only the three standard streams are open; other descriptors of the server, such as its
  // sockets, must not pass to the child.
  EXPECT_EQ(strings(info, "fds"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(info.at("pgid"), info.at("pid")) << "a process group of its own";
  // Ignored signals and the signal mask survive exec, so both must be reset before it or the child
  // would run with the server's signal setup.
  EXPECT_TRUE(info.at("sigpipe_default").as_bool());
  EXPECT_EQ(info.at("blocked").as_int64(), 0);

  auto warn = logs.withMsg("extensions: setting value does not decrypt");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].at("ext"), "http-ext");
  EXPECT_EQ(warn[0].at("key"), "raw");
  EXPECT_EQ(logs.all().find("stored-as-is"), std::string::npos) << "no setting value in a log line";
  ASSERT_EQ(logs.withMsg("extensions: started").size(), 1u);

  EXPECT_TRUE(r.StartExtension("http-ext")) << "a running extension starts again without error";
  // The same entry as before, so no second process took its place.
  EXPECT_EQ(r.GetRunning("http-ext"), e);
}

TEST_F(ExtensionRegistryTest, NativeExtensionServesOnItsSocketWithoutArguments) {
  install("demo-ext", "native");
  auto& r = registry();
  ASSERT_TRUE(r.StartExtension("demo-ext"));
  auto info = get("demo-ext", "/info");
  ASSERT_TRUE(info.is_object());
  // The port argument is added for "http" only; a native extension learns its socket from the
  // environment.
  EXPECT_EQ(strings(info, "argv"), (std::vector<std::string>{extDir("demo-ext") + "/bin/ext"}));
  EXPECT_TRUE(hasEntry(strings(info, "env"), "EXT_SOCKET=" + socketPath("demo-ext")));
  EXPECT_FALSE(hasName(strings(info, "env"), "PORT"));
  // Port 0 stands for an extension that listens on no port.
  EXPECT_EQ(r.GetRunning("demo-ext")->Port, 0);
}

TEST_F(ExtensionRegistryTest, FailedStartsUseUpPortsAndLeaveNothingRunning) {
  install("blank-ext", "http", {}, "null", true, "   ");
  // 204 is a success code in HTTP, yet the health check does not accept it.
  install("no-content", "http", {{"health_status", "204"}});
  install("good-ext", "http");
  auto opts = options();
  opts.healthTimeout = std::chrono::seconds(5);  // the good one must come up on a loaded machine
  auto& r = registry(opts);

  auto blank = r.StartExtension("blank-ext");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().msg, "empty entrypoint");

  auto unhealthy = r.StartExtension("no-content");
  ASSERT_FALSE(unhealthy);
  EXPECT_EQ(unhealthy.error().msg, "health check failed for no-content: extension did not become healthy within 5s");
  EXPECT_FALSE(r.GetRunning("no-content"));
  EXPECT_FALSE(portOpen(opts.firstPort + 1)) << "the unhealthy process is killed";

  ASSERT_TRUE(r.StartExtension("good-ext"));
  // Failed starts keep their port: blank-ext took firstPort, no-content firstPort + 1, so this one
  // gets firstPort + 2.
  EXPECT_EQ(r.GetRunning("good-ext")->Port, opts.firstPort + 2);

  auto missing = r.StartExtension("not-installed");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().msg.starts_with("extension not-installed not found: ")) << missing.error().msg;
}

TEST_F(ExtensionRegistryTest, ChildThatEndsAtOnceFailsWithoutWaitingOutTheHealthWait) {
  install("quitter", "http", {{"exit_at_once", "3"}});
  auto opts = options();
  opts.healthTimeout = std::chrono::seconds(60);  // only the child's end can finish the wait
  auto& r = registry(opts);
  LogCapture logs;
  auto s = r.StartExtension("quitter");
  ASSERT_FALSE(s);
  // The message names the exit and not the timeout, which shows that the wait ended because the
  // child did.
  EXPECT_EQ(s.error().msg, "health check failed for quitter: extension process exited");
  EXPECT_FALSE(r.GetRunning("quitter"));
  // Waits for the line, since it need not be written by the time StartExtension returns.
  auto exited = logs.await("extensions: process exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].at("status"), "exit status 3");
}

TEST_F(ExtensionRegistryTest, StopEndsTheWholeProcessGroup) {
  struct Case {
    const char* id;
    std::map<std::string, std::string> settings;
  };
  // The four combinations of obeying or ignoring the stop signal, with and without a child process
  // of its own.
  const Case cases[] = {
      {"obeys-term", {}},
      {"ignores-term", {{"ignore_term", "1"}}},
      {"has-grandchild", {{"grandchild", "1"}}},
      {"stubborn-family", {{"grandchild", "1"}, {"ignore_term", "1"}}},
  };
  auto& r = registry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    install(c.id, "http", c.settings);
    ASSERT_TRUE(r.StartExtension(c.id));
    // Read before the stop, because afterwards GetRunning has no entry to ask.
    auto port = r.GetRunning(c.id)->Port;
    auto info = get(c.id, "/info");
    ASSERT_TRUE(info.is_object());
    int pid = static_cast<int>(info.at("pid").as_int64());
    int grandchild = static_cast<int>(info.at("grandchild").as_int64());
    // A new capture for each case, so the counts below cover this stop alone.
    LogCapture logs;
    r.StopExtension(c.id);
    EXPECT_FALSE(r.GetRunning(c.id));
    EXPECT_FALSE(alive(pid));
    if (grandchild > 0) {
      // The child must be gone when StopExtension returns, but the grandchild is no child of this
      // process. Once orphaned it is reaped elsewhere and may linger for a moment, hence the wait.
      EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
    }
    EXPECT_FALSE(portOpen(port)) << "nothing serves the port any more";
    EXPECT_EQ(logs.withMsg("extensions: stopped").size(), 1u);
    EXPECT_TRUE(logs.withMsg("extensions: process exited").empty()) << "a stop is no crash";
  }
  LogCapture quiet;
  r.StopExtension("obeys-term");  // not running: nothing
  EXPECT_TRUE(quiet.withMsg("extensions: stopped").empty());
}

TEST_F(ExtensionRegistryTest, StopAllEndsEveryExtension) {
  // One extension ignores the stop signal and the other has a grandchild, so StopAll has to handle
  // the hard cases of both kinds.
  install("one-ext", "http", {{"ignore_term", "1"}});
  install("two-ext", "native", {{"grandchild", "1"}});
  auto& r = registry();
  ASSERT_TRUE(r.StartExtension("one-ext"));
  ASSERT_TRUE(r.StartExtension("two-ext"));
  // Collected before StopAll, as the processes can no longer be asked afterwards.
  std::vector<int> pids;
  for (const char* id : {"one-ext", "two-ext"}) {
    auto info = get(id, "/info");
    ASSERT_TRUE(info.is_object());
    pids.push_back(static_cast<int>(info.at("pid").as_int64()));
    if (auto g = info.at("grandchild").as_int64(); g > 0) pids.push_back(static_cast<int>(g));
  }
  r.StopAll();
  EXPECT_FALSE(r.GetRunning("one-ext"));
  EXPECT_FALSE(r.GetRunning("two-ext"));
  for (int pid : pids) {
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  }
}

TEST_F(ExtensionRegistryTest, CrashedExtensionStaysListedUntilStartedAgain) {
  install("crashy", "http", {}, R"({"on_login":true})");
  auto& r = registry();
  ASSERT_TRUE(r.StartExtension("crashy"));
  auto before = r.GetRunning("crashy");
  auto info = get("crashy", "/info");
  ASSERT_TRUE(info.is_object());

  // Opened before the kill, so the exit line cannot slip past the capture.
  LogCapture logs;
  ::kill(static_cast<int>(info.at("pid").as_int64()), SIGKILL);
  auto exited = logs.await("extensions: process exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].at("id"), "crashy");
  // An end by signal is worded differently from a normal end, which logs "exit status" and the
  // code.
  EXPECT_EQ(exited[0].at("status"), "signal: Killed");
  EXPECT_EQ(r.GetRunning("crashy"), before) << "still listed";

  // The dead extension is still listed and still subscribed, so the hook is tried and its failure
  // logged, not silently dropped.
  r.Fire("on_login", std::make_shared<const std::string>("{}"));
  auto failed = logs.await("extensions: hook delivery failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("ext"), "crashy");

  ASSERT_TRUE(r.StartExtension("crashy")) << "the dead entry is replaced";
  auto after = r.GetRunning("crashy");
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  // The restart takes the next port; the old one is not used again.
  EXPECT_EQ(after->Port, before->Port + 1);
  EXPECT_TRUE(get("crashy", "/info").is_object());
}

TEST_F(ExtensionRegistryTest, LoadAllStartsEnabledExtensionsPastAFailingOne) {
  // Installed first and failing, to show that LoadAll carries on after an error.
  install("never-healthy", "http", {{"health_status", "500"}});
  install("healthy-one", "native");
  install("disabled-one", "http", {}, "null", false);
  // One limit serves every start: the healthy one's process needs it to come up on a
  // loaded machine, the unhealthy one waits it out.
  auto opts = options();
  opts.healthTimeout = std::chrono::seconds(5);
  auto& r = registry(opts);
  LogCapture logs;
  r.LoadAll();
  EXPECT_FALSE(r.GetRunning("never-healthy"));
  EXPECT_TRUE(r.GetRunning("healthy-one"));
  EXPECT_FALSE(r.GetRunning("disabled-one"));
  auto failed = logs.withMsg("extensions: failed to start extension");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("id"), "never-healthy");
  EXPECT_EQ(failed[0].at("error"), "health check failed for never-healthy: extension did not become healthy within 5s");
  auto loaded = logs.withMsg("extensions: loaded all enabled extensions");
  ASSERT_EQ(loaded.size(), 1u);
  // The count covers the enabled extensions, including the one that failed: never-healthy and
  // healthy-one make 2, and disabled-one is left out.
  EXPECT_EQ(loaded[0].at("count"), 2);
}

}  // namespace
}  // namespace hd::test

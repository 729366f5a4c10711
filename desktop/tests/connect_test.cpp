// connect, disconnect, the heartbeat and the agent launch, against the local HTTPS fixture and a
// stand-in agent script that records how it was started and then waits to be killed.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "launch_contract.h"
#include "support.h"

namespace quellmar::desktop {
namespace {

using nlohmann::json;

// The connectInfo of a ready status reply; the launch test maps its fields to QUELLMAR_SERVER,
// QUELLMAR_RELAY_ADDR, QUELLMAR_EXIT_NODE and QUELLMAR_JOIN_CODE.
const json READY_INFO = {{"controlPlane", "https://cp.example:443"},
                         {"relay", "198.51.100.7:3478"},
                         {"exitMeshIp", "100.64.0.9"},
                         {"joinCode", "join-123"}};

// One agent start as the script recorded it: its pid, working directory, arguments in order and
// every variable whose name starts with QUELLMAR_.
struct Launch {
  pid_t pid = -1;
  std::string cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // QUELLMAR_* only
};

class ConnectTest : public test::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/desktop-connect-XXXXXX";
    root_ = mkdtemp(tmpl);
    agent_dir_ = root_ + "/" + AGENT_FOLDER;
    mkdir(agent_dir_.c_str(), 0755);
    std::string agent = agent_dir_ + "/" + AGENT_FILE_NAME;
    std::ofstream script(agent);
    // The script writes its record to a .tmp file and then renames it, so launches() never reads
    // half a record; the name carries the shell's pid, so each start gets its own file, and
    // because of exec that pid stays the pid of the process the app started.
    script << "#!/bin/sh\n"
              "out=\"$PWD/launch.$$\"\n"
              "{ echo \"pid=$$\"; echo \"cwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done;\n"
              "  env | grep '^QUELLMAR_'; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n"
              // Bounded, should a test die before its teardown; detached from the test's output, which
              // the test runner waits on until every writer has closed it.
              "exec sleep 120 </dev/null >/dev/null 2>&1\n";
    script.close();
    chmod(agent.c_str(), 0755);
    // The agent is found under the test root, in AGENT_FOLDER, where the script was just written.
    test::settings().resource_dir = [dir = root_] { return std::optional<std::string>(dir); };
    // Tests start logged in, so requests carry "Bearer tok".
    app_->login_token = "tok";
  }

  void TearDown() override {
    CommandTest::TearDown();
    // The pids come from the record files; SIGKILL reaches the sleep, since exec kept the recorded
    // pid.
    for (const auto& l : launches()) ::kill(l.pid, SIGKILL);
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)std::system(cmd.c_str());
  }

  // Parses every finished record in the agent folder; each line is split at its first '=', and
  // lines that are not pid, cwd or arg are the QUELLMAR_ variables printed by grep.
  std::vector<Launch> launches() {
    std::vector<Launch> out;
    DIR* d = opendir(agent_dir_.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // rfind with position 0 is a starts-with test; .tmp files are records still being written.
      if (name.rfind("launch.", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
      std::ifstream in(agent_dir_ + "/" + name);
      Launch l;
      for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        if (k == "pid")
          l.pid = std::stoi(v);
        else if (k == "cwd")
          l.cwd = v;
        else if (k == "arg")
          l.args.push_back(v);
        else
          l.env[k] = v;
      }
      out.push_back(std::move(l));
    }
    closedir(d);
    return out;
  }

  // The process is gone entirely: killed and reaped, no zombie left.
  static bool gone(pid_t pid) {
    // A zombie still has a /proc/<pid>/stat entry, so its absence means the process has also been
    // reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    return !stat.good();
  }

  // Scripts one ensure reply with the given session id and one ready status reply carrying info.
  void script_ready(const json& info = READY_INFO, const std::string& session = "s-1") {
    api->script(
        {{"POST /api/regions/de-fra/ensure", {{{"body", json{{"sessionId", session}}}}}},
         {"GET /api/regions/de-fra/status", {{{"body", json{{"state", "ready"}, {"connectInfo", info}}}}}}});
  }

  std::string root_, agent_dir_;
};

// Without a token connect fails before sending anything.
TEST_F(ConnectTest, NeedsALoginAndSendsNothingWithout) {
  app_->login_token.reset();
  EXPECT_EQ(run([&] { return connect(*app_, "de-fra"); }).error, "not logged in");
  EXPECT_TRUE(api->requests().empty());
}

// Replies without a string sessionId, an error status among them, all give "no sessionId"; a body
// that is not JSON gives the decoding error instead. In neither case is status polled or an agent
// started.
TEST_F(ConnectTest, EnsureReplyWithoutAStringSessionId) {
  for (json reply : {json{{"status", 401}, {"body", json{{"error", "unauthorized"}}}},
                     json{{"body", json{{"sessionId", 17}}}}, json{{"body", "[]"}}}) {
    api->script({{"POST /api/regions/de-fra/ensure", {reply}}});
    EXPECT_EQ(run([&] { return connect(*app_, "de-fra"); }).error, "no sessionId") << reply;
  }
  api->script({{"POST /api/regions/de-fra/ensure", {{{"body", "<html>"}}}}});
  EXPECT_EQ(run([&] { return connect(*app_, "de-fra"); }).error, "error decoding response body");
  EXPECT_TRUE(api->requests("GET", "/api/regions/de-fra/status").empty());
  EXPECT_TRUE(launches().empty());
}

// Polling goes on past "pending", past "Ready" in the wrong case and past a 503 reply, so the
// fourth status request is the one that succeeds.
TEST_F(ConnectTest, PollsUntilReadyThenLaunchesTheAgent) {
  // QUELLMAR_STUN_ADDR is passed on to the agent, but QUELLMAR_TUN=0 is overridden: the agent gets
  // "1".
  setenv("QUELLMAR_STUN_ADDR", "192.0.2.1:3478", 1);
  setenv("QUELLMAR_TUN", "0", 1);
  api->script({{"POST /api/regions/de-fra/ensure", {{{"body", json{{"sessionId", "s 1/é"}}}}}},
               {"GET /api/regions/de-fra/status",
                {{{"body", json{{"state", "pending"}}}},
                 {{"body", json{{"state", "Ready"}, {"connectInfo", READY_INFO}}}},
                 {{"status", 503}, {"body", json{{"error", "busy"}}}},
                 {{"body", json{{"state", "ready"}, {"connectInfo", READY_INFO}}}}}}});
  CommandResult r = run([&] { return connect(*app_, "de-fra"); });
  unsetenv("QUELLMAR_STUN_ADDR");
  unsetenv("QUELLMAR_TUN");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, nullptr);

  auto ensure = api->requests("POST", "/api/regions/de-fra/ensure");
  ASSERT_EQ(ensure.size(), 1u);
  // The ensure request sends an empty JSON object as its body.
  EXPECT_EQ(ensure[0].body, "{}");
  EXPECT_EQ(ensure[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(ensure[0].header("Content-Type"), "application/json");
  auto status = api->requests("GET", "/api/regions/de-fra/status");
  ASSERT_EQ(status.size(), 4u);
  // The session id is percent-encoded in the query: space as %20, '/' as %2F and é as its two
  // UTF-8 bytes %C3%A9.
  EXPECT_EQ(status[0].path, "/api/regions/de-fra/status?sessionId=s%201%2F%C3%A9");

  // One connection carries the whole connect.
  for (const auto& s : status) EXPECT_EQ(s.conn, ensure[0].conn);

  // The agent starts asynchronously, so the test waits for its record file.
  ASSERT_TRUE(test::eventually([&] { return launches().size() == 1; }));
  Launch l = launches()[0];
  // A session of its own: a signal to the desktop's terminal or process group does not reach it.
  EXPECT_EQ(getsid(l.pid), l.pid);
  EXPECT_EQ(getpgid(l.pid), l.pid);
  // The agent gets the single argument "up" and runs in its own folder.
  EXPECT_EQ(l.args, std::vector<std::string>{"up"});
  EXPECT_EQ(l.cwd, agent_dir_);
  std::map<std::string, std::string> want = {
      {"QUELLMAR_SERVER", "https://cp.example:443"}, {"QUELLMAR_RELAY_ADDR", "198.51.100.7:3478"},
      {"QUELLMAR_EXIT_NODE", "100.64.0.9"},          {"QUELLMAR_JOIN_CODE", "join-123"},
      {"QUELLMAR_WG_BACKEND", USERSPACE_WG_KEYWORD}, {"QUELLMAR_WG_PORT", "51820"},
      {"QUELLMAR_HOSTNAME", "win-client"},           {"QUELLMAR_TUN", "1"},
      {"QUELLMAR_STUN_ADDR", "192.0.2.1:3478"},
  };
  EXPECT_EQ(l.env, want);
  ASSERT_TRUE(app_->agent_child.has_value());
  EXPECT_EQ(app_->agent_child->pid(), l.pid);
  ASSERT_TRUE(app_->active_session.has_value());
  EXPECT_EQ(app_->active_session->region_id, "de-fra");
  EXPECT_EQ(app_->active_session->session_id, "s 1/é");
}

// Non-string fields become empty variables, and a connectInfo that is not an object empties all
// four; earlier agents are killed and their records removed so that launches()[0] is this round's.
TEST_F(ConnectTest, ConnectionDetailsThatAreNotTextBecomeEmptyVariables) {
  for (json info :
       {json("a string"), json{{"relay", nullptr}, {"controlPlane", 5}, {"exitMeshIp", "100.64.0.2"}}}) {
    for (const auto& l : launches()) ::kill(l.pid, SIGKILL);
    std::string cmd = "rm -f '" + agent_dir_ + "'/launch.*";
    (void)std::system(cmd.c_str());
    script_ready(info);
    ASSERT_TRUE(run([&] { return connect(*app_, "de-fra"); }).ok);
    ASSERT_TRUE(test::eventually([&] { return launches().size() == 1; }));
    auto env = launches()[0].env;
    EXPECT_EQ(env.at("QUELLMAR_SERVER"), "");
    EXPECT_EQ(env.at("QUELLMAR_RELAY_ADDR"), "");
    EXPECT_EQ(env.at("QUELLMAR_EXIT_NODE"), info.is_object() ? "100.64.0.2" : "");
    EXPECT_EQ(env.at("QUELLMAR_JOIN_CODE"), "");
  }
}

// A value containing a NUL byte cannot be put in the environment, so the spawn fails with EINVAL
// and neither child nor session is recorded; the 200 ms sleep leaves time for a late start to show
// up.
TEST_F(ConnectTest, DetailsWithANulByteStartNoAgent) {
  json info = READY_INFO;
  info["joinCode"] = std::string("join\0-evil", 10);
  script_ready(info);
  EXPECT_EQ(run([&] { return connect(*app_, "de-fra"); }).error,
            "spawn agent: Invalid argument (os error 22)");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(launches().empty());
  EXPECT_FALSE(app_->agent_child.has_value());
  EXPECT_FALSE(app_->active_session.has_value());
}

// "ready" without connectInfo ends the connect after a single poll.
TEST_F(ConnectTest, ReadyWithoutDetailsOrNeverReady) {
  api->script({{"POST /api/regions/de-fra/ensure", {{{"body", json{{"sessionId", "s"}}}}}},
               {"GET /api/regions/de-fra/status", {{{"body", json{{"state", "ready"}}}}}}});
  EXPECT_EQ(run([&] { return connect(*app_, "de-fra"); }).error, "exit did not become ready");
  EXPECT_EQ(api->requests("GET", "/api/regions/de-fra/status").size(), 1u);

  api->reset();
  // A short interval keeps the forty failing tries quick.
  test::settings().status_interval = std::chrono::milliseconds(20);
  api->script({{"POST /api/regions/de-fra/ensure", {{{"body", json{{"sessionId", "s"}}}}}},
               {"GET /api/regions/de-fra/status", {{{"body", json{{"state", "booting"}}}}}}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run([&] { return connect(*app_, "de-fra"); }).error, "exit did not become ready");
  // Forty tries, each followed by a wait, the last one included.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40 * std::chrono::milliseconds(20));
  // Connect gives up after exactly forty status requests.
  EXPECT_EQ(api->requests("GET", "/api/regions/de-fra/status").size(), 40u);
  EXPECT_TRUE(launches().empty());
  EXPECT_FALSE(app_->active_session.has_value());
}

// A ready reply on the fortieth try still counts: 39 "booting" replies, then success.
TEST_F(ConnectTest, ReadyOnTheFortiethTry) {
  json replies = json::array();
  for (int i = 0; i < 39; ++i) replies.push_back({{"body", json{{"state", "booting"}}}});
  replies.push_back({{"body", json{{"state", "ready"}, {"connectInfo", READY_INFO}}}});
  api->script({{"POST /api/regions/de-fra/ensure", {{{"body", json{{"sessionId", "s"}}}}}},
               {"GET /api/regions/de-fra/status", replies}});
  EXPECT_TRUE(run([&] { return connect(*app_, "de-fra"); }).ok);
  EXPECT_EQ(api->requests("GET", "/api/regions/de-fra/status").size(), 40u);
}

// A status reply that is not JSON ends polling at once, on the second request.
TEST_F(ConnectTest, NonJsonStatusReplyEndsPollingAtOnce) {
  api->script(
      {{"POST /api/regions/de-fra/ensure", {{{"body", json{{"sessionId", "s"}}}}}},
       {"GET /api/regions/de-fra/status", {{{"body", json{{"state", "booting"}}}}, {{"body", "<html>"}}}}});
  EXPECT_EQ(run([&] { return connect(*app_, "de-fra"); }).error, "error decoding response body");
  EXPECT_EQ(api->requests("GET", "/api/regions/de-fra/status").size(), 2u);
}

TEST_F(ConnectTest, DroppedStatusRequestIsNotSentAgain) {
  // The status request goes out on the connection the ensure request left open; the server reads it
  // and hangs up. That is this request's failure, not a reason to send it once more.
  api->script({{"POST /api/regions/de-fra/ensure", {{{"body", json{{"sessionId", "s"}}}}}},
               {"GET /api/regions/de-fra/status",
                {{{"close", true}}, {{"body", json{{"state", "ready"}, {"connectInfo", READY_INFO}}}}}}});
  EXPECT_EQ(run([&] { return connect(*app_, "de-fra"); }).error,
            "error sending request for url (" + api->api_base() + "/regions/de-fra/status?sessionId=s)");
  EXPECT_EQ(api->requests("GET", "/api/regions/de-fra/status").size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(launches().empty());
  EXPECT_FALSE(app_->agent_child.has_value());
}

// The region id goes into the path as a single segment: '/' %2F, '?' %3F, '#' %23, ' ' %20, '%'
// %25, 'ü' %C3%BC; the ready reply without details then gives exactly two requests.
TEST_F(ConnectTest, RegionIdIsOnePercentEncodedPathSegment) {
  api->script(
      {{"POST /api/regions/a%2Fb%3Fc%23d%20e%25%C3%BC/ensure", {{{"body", json{{"sessionId", "s"}}}}}},
       {"GET /api/regions/a%2Fb%3Fc%23d%20e%25%C3%BC/status", {{{"body", json{{"state", "ready"}}}}}}});
  EXPECT_EQ(run([&] { return connect(*app_, "a/b?c#d e%ü"); }).error, "exit did not become ready");
  EXPECT_EQ(api->requests().size(), 2u);
}

// A resource folder that does not exist gives ENOENT from the spawn; no folder at all gives
// "unknown path" before any spawn.
TEST_F(ConnectTest, MissingAgentOrUnknownFolder) {
  script_ready();
  test::settings().resource_dir = [] { return std::optional<std::string>("/nonexistent-quellmar"); };
  EXPECT_EQ(run([&] { return connect(*app_, "de-fra"); }).error,
            "spawn agent: No such file or directory (os error 2)");
  test::settings().resource_dir = [] { return std::optional<std::string>(); };
  EXPECT_EQ(run([&] { return connect(*app_, "de-fra"); }).error, "unknown path");
  EXPECT_FALSE(app_->agent_child.has_value());
  EXPECT_FALSE(app_->active_session.has_value());
  // Nothing recorded: disconnect releases nothing, and no heartbeat ever starts.
  EXPECT_TRUE(run([&] { return disconnect(*app_); }).ok);
  // Three heartbeat intervals are enough time for a heartbeat to appear if one had been started.
  std::this_thread::sleep_for(3 * test::settings().heartbeat_interval);
  EXPECT_TRUE(api->requests("POST", "/api/regions/de-fra/release").empty());
  EXPECT_TRUE(api->requests("POST", "/api/regions/de-fra/heartbeat").empty());
}

// Disconnect kills and reaps the agent, clears child and session, and releases the session with
// the stored token.
TEST_F(ConnectTest, DisconnectKillsReapsAndReleases) {
  script_ready(READY_INFO, "s-1");
  ASSERT_TRUE(run([&] { return connect(*app_, "de-fra"); }).ok);
  ASSERT_TRUE(test::eventually([&] { return launches().size() == 1; }));
  pid_t pid = launches()[0].pid;
  EXPECT_FALSE(gone(pid));

  EXPECT_TRUE(run([&] { return disconnect(*app_); }).ok);
  EXPECT_TRUE(test::eventually([&] { return gone(pid); })) << "agent still there (or a zombie)";
  EXPECT_FALSE(app_->agent_child.has_value());
  EXPECT_FALSE(app_->active_session.has_value());
  auto release = api->requests("POST", "/api/regions/de-fra/release");
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(release[0].body, R"({"sessionId":"s-1"})");
  EXPECT_EQ(release[0].header("Authorization"), "Bearer tok");

  // Nothing left to end or release; the token stays.
  EXPECT_TRUE(run([&] { return disconnect(*app_); }).ok);
  EXPECT_EQ(api->requests("POST", "/api/regions/de-fra/release").size(), 1u);
  EXPECT_EQ(app_->login_token, "tok");
}

TEST_F(ConnectTest, DisconnectAndHeartbeatDoNotWaitForBodies) {
  test::settings().heartbeat_interval = std::chrono::milliseconds(100);
  script_ready();
  // The heartbeat reply delays its body and the release reply never finishes its body; the
  // heartbeats must still keep their pace and disconnect must return within ten seconds.
  api->script({{"POST /api/regions/de-fra/heartbeat", {{{"status", 500}, {"body", "{}"}, {"stall", 30}}}},
               {"POST /api/regions/de-fra/release", {{{"endless", true}}}}});
  ASSERT_TRUE(run([&] { return connect(*app_, "de-fra"); }).ok);
  // Each heartbeat is done with at its head, so the next one keeps its pace.
  EXPECT_TRUE(
      test::eventually([&] { return api->requests("POST", "/api/regions/de-fra/heartbeat").size() >= 3; },
                       std::chrono::seconds(10)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run([&] { return disconnect(*app_); }).ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(api->requests("POST", "/api/regions/de-fra/release").size(), 1u);
}

// An agent that exits by itself is reaped without a disconnect, and a later disconnect still
// releases the session.
TEST_F(ConnectTest, AgentThatEndedByItselfIsReapedAndStillReleased) {
  script_ready();
  ASSERT_TRUE(run([&] { return connect(*app_, "de-fra"); }).ok);
  ASSERT_TRUE(test::eventually([&] { return launches().size() == 1; }));
  pid_t pid = launches()[0].pid;
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(test::eventually([&] { return gone(pid); })) << "an agent that ended stays a zombie";
  EXPECT_TRUE(run([&] { return disconnect(*app_); }).ok);
  EXPECT_EQ(api->requests("POST", "/api/regions/de-fra/release").size(), 1u);
}

// A second connect replaces the tracked child and session, so disconnect ends and releases only
// the second, while the first agent and both heartbeat loops continue.
TEST_F(ConnectTest, SecondConnectLeavesTheFirstAgentAndBothHeartbeats) {
  script_ready(READY_INFO, "s-1");
  ASSERT_TRUE(run([&] { return connect(*app_, "de-fra"); }).ok);
  ASSERT_TRUE(test::eventually([&] { return launches().size() == 1; }));
  pid_t first = launches()[0].pid;
  app_->login_token = "tok-2";
  script_ready(READY_INFO, "s-2");
  ASSERT_TRUE(run([&] { return connect(*app_, "de-fra"); }).ok);
  ASSERT_TRUE(test::eventually([&] { return launches().size() == 2; }));
  // The order of records follows readdir, so the second pid is whichever one is not the first.
  pid_t second = launches()[0].pid == first ? launches()[1].pid : launches()[0].pid;

  EXPECT_TRUE(run([&] { return disconnect(*app_); }).ok);
  EXPECT_TRUE(test::eventually([&] { return gone(second); }));
  EXPECT_FALSE(gone(first));
  auto release = api->requests("POST", "/api/regions/de-fra/release");
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(release[0].body, R"({"sessionId":"s-2"})");

  // Both loops go on after the disconnect, each with the token of its own connect.
  auto beats = [&](const std::string& body, const std::string& auth) {
    int n = 0;
    for (const auto& r : api->requests("POST", "/api/regions/de-fra/heartbeat"))
      if (r.body == body && r.header("Authorization") == auth) ++n;
    return n;
  };
  EXPECT_TRUE(test::eventually([&] {
    return beats(R"({"sessionId":"s-1"})", "Bearer tok") >= 3 &&
           beats(R"({"sessionId":"s-2"})", "Bearer tok-2") >= 3;
  }));
}

// The first heartbeat waits one interval, so none has been sent right after connect; a dropped
// connection or a 500 reply does not stop the loop.
TEST_F(ConnectTest, HeartbeatWaitsFirstAndIgnoresFailures) {
  test::settings().heartbeat_interval = std::chrono::milliseconds(300);
  script_ready();
  api->script(
      {{"POST /api/regions/de-fra/heartbeat", {{{"close", true}}, {{"status", 500}, {"body", "<html>"}}}}});
  ASSERT_TRUE(run([&] { return connect(*app_, "de-fra"); }).ok);
  EXPECT_TRUE(api->requests("POST", "/api/regions/de-fra/heartbeat").empty());
  EXPECT_TRUE(
      test::eventually([&] { return api->requests("POST", "/api/regions/de-fra/heartbeat").size() >= 3; }));
  // The first went out on the connection polling left open and was dropped there: it is not sent again
  // until its turn comes.
  auto beats = api->requests("POST", "/api/regions/de-fra/heartbeat");
  // The 0.25 s bound leaves 50 ms of slack below the 300 ms interval for timing jitter.
  for (size_t i = 1; i < beats.size(); ++i) EXPECT_GE(beats[i].time - beats[i - 1].time, 0.25) << i;
  // A heartbeat whose whole reply came with its head leaves its connection to the next one.
  EXPECT_EQ(beats[2].conn, beats[1].conn);
}

}  // namespace
}  // namespace quellmar::desktop

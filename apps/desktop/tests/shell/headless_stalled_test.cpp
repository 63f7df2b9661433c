// Work that waits on hosts that never answer (an import of many dead feeds, AI runs against a
// stalled service) must not hold up the page's other spawned commands.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ai_state.hpp"
#include "support/headless_process.hpp"
#include "support/scoped_env.hpp"
#include "support/stalled_server.hpp"
#include "support/unread_call.hpp"
#include "support/wait_until.hpp"

namespace {

using cv::testing::HeadlessProcess;
using cv::testing::StalledServer;
using cv::testing::UnreadCall;
using cv::testing::wait_until;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string opml_of(const StalledServer& stalled, int outlines) {
  std::string opml = "<?xml version=\"1.0\"?><opml version=\"2.0\"><head><title>Dead</title></head><body>";
  for (int i = 0; i < outlines; ++i)
    opml += fmt::format("<outline type=\"rss\" text=\"Feed {0}\" xmlUrl=\"{1}\"/>", i, stalled.url(i));
  return opml + "</body></opml>";
}

TEST(HeadlessBridge, SpawnedCommandsAnswerWhileHostsNeverAnswer) {
  struct Case {
    const char* what;
    int imported;  // outlines of one import
    int ai_runs;   // run_ai calls at once
  } cases[] = {
      {"import of 200 dead feeds", 200, 0},
      {"40 AI runs on a stalled service", 0, 40},
  };
  for (const auto& c : cases) {
    StalledServer stalled;
    cv::testing::ScopedEnv ai_base("CORVELLA_AI_BASE_URL", stalled.base());
    HeadlessProcess app;
    std::vector<std::unique_ptr<UnreadCall>> load;
    auto start = [&](const std::string& command, const std::string& body) {
      load.push_back(std::make_unique<UnreadCall>(app, command, body));
    };
    if (c.imported > 0) start("import_opml", json{{"input", {{"content", opml_of(stalled, c.imported)}}}}.dump());
    if (c.ai_runs > 0) {
      json settings = {{"settings", cv::testing::ai_settings_json(true, cv::testing::kAiKey)}};
      auto set = app.invoke("update_ai_settings", settings.dump());
      ASSERT_TRUE(set && set->status == 200) << c.what;
    }
    for (int i = 0; i < c.ai_runs; ++i) {
      json params = {{"params", {{"task", "summarize"}, {"content", fmt::format("Article {} {}", i, std::string(200, 'x'))}}}};
      start("run_ai", params.dump());
      // One call at a time reaches the service: a burst of connections would wait on the
      // bridge's listening queue instead of on the program.
      if (!wait_until([&] { return stalled.held() > static_cast<std::size_t>(i); }, 30s)) break;
    }
    const std::size_t waiting = static_cast<std::size_t>(c.imported + c.ai_runs);
    EXPECT_TRUE(wait_until([&] { return stalled.held() >= waiting; }, 30s))
        << c.what << ": only " << stalled.held() << " of " << waiting << " requests under way at once";

    // Idle, it answers in milliseconds; behind the waiting tasks it would come only once they
    // had ended, each at its request's time-out at the earliest, for the host holds them all.
    auto client = app.client();
    client.set_read_timeout(60s);
    const auto asked = Clock::now();
    auto status = client.Post("/invoke/get_login_status", "{}", "application/json");
    int ended_before = 0;
    for (const auto& call : load) ended_before += call->answered();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    std::printf("  %s: get_login_status answered in %lld ms\n", c.what, static_cast<long long>(took.count()));
    std::fflush(stdout);
    EXPECT_TRUE(status && status->status == 200) << c.what;
    EXPECT_EQ(ended_before, 0) << c.what << ": get_login_status answered only after held work had ended";

    // The waiting work does not keep the program from quitting.
    auto ended = app.end_within(SIGTERM, 20s);
    EXPECT_TRUE(ended) << c.what << ": still running 20 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(app.exit_status()) && WEXITSTATUS(app.exit_status()) == 0) << c.what;
  }
}

}  // namespace

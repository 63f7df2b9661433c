#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "platform/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/no_thread.hpp"
#include "support/scoped_xdg.hpp"
#include "support/test_shell.hpp"

using cv::cmd::Args;
using nlohmann::json;

namespace {
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}
cv::cmd::Reply call(cv::AppState& state, std::string_view name, const json& args,
                    cv::cmd::Payload payload = cv::cmd::Payload::Json) {
  cv::cmd::Reply reply{false, nullptr};
  cv::cmd::invoke(state, name, args, [&](cv::cmd::Reply r) { reply = std::move(r); }, payload);
  return reply;
}
}  // namespace

TEST(Dispatcher, TableHas65NamesWith37Immediate) {
  const auto& t = cv::cmd::command_table();
  EXPECT_EQ(t.size(), 65u);
  std::set<std::string_view> names;
  int immediate = 0;
  for (const auto& c : t) {
    names.insert(c.name);
    immediate += c.mode == cv::cmd::Mode::Immediate;
    EXPECT_EQ(cv::cmd::mode_of(c.name), c.mode) << c.name;
  }
  EXPECT_EQ(names.size(), 65u);
  EXPECT_EQ(immediate, 37);
}

// The table names the commands and their placement; each body registers itself from its own
// file, so a body that is dropped or registered under another name leaves its table name
// answering "not found". A bytes payload makes every body that reads an argument fail before it
// does anything; the few without arguments run against a fresh data folder and a shell that
// cancels its dialogs.
TEST(Dispatcher, EveryNameOfTheTableHasARegisteredBody) {
  cv::testing::ScopedXdg xdg;
  cv::testing::RecordingShell shell;
  cv::rt::Runtime runtime{2, 1};
  auto state = cv::testing::make_state();
  state->shell = &shell;
  state->runtime = &runtime;
  for (const auto& c : cv::cmd::command_table()) {
    auto promise = std::make_shared<std::promise<cv::cmd::Reply>>();
    auto reply = promise->get_future();
    bool found = cv::cmd::invoke(*state, c.name, json::object(),
                                 [promise](cv::cmd::Reply r) { promise->set_value(std::move(r)); },
                                 cv::cmd::Payload::Bytes);
    auto answer = reply.get();  // a spawned body must end before the state does
    EXPECT_TRUE(found) << c.name << " answers " << answer.value.dump();
  }
}

TEST(Dispatcher, UnknownNamesAndCaseAreNotFound) {
  cv::AppState state;
  state.data_dir = "/data/dir";
  for (const char* name : {"is_file_logging_enabled", "Get_Data_Dir", "get_data_dir ", ""}) {
    cv::cmd::Reply reply{true, nullptr};
    EXPECT_FALSE(cv::cmd::invoke(state, name, json::object(), [&](cv::cmd::Reply r) { reply = std::move(r); }));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, cv::cmd::ordered_json(fmt::format("Command {} not found", name)));
  }
  auto ok = call(state, "get_data_dir", {{"extra", 1}, {"more", {1, 2}}});  // extra keys ignored
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, cv::cmd::ordered_json("/data/dir"));
}

TEST(Dispatcher, ArgumentErrorsCarryTheFrame) {
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {json::object(), "invalid args `id` for command `delete_feed`: command delete_feed missing required key id"},
      {{{"id", 5}}, "invalid args `id` for command `delete_feed`: invalid type: integer `5`, expected a string"},
      {{{"id", nullptr}}, "invalid args `id` for command `delete_feed`: invalid type: null, expected a string"},
      {json::array({"1"}), "invalid args `id` for command `delete_feed`: command delete_feed missing required key id"},
  };
  for (const auto& c : cases) {
    Args a("delete_feed", c.args, nullptr);
    EXPECT_EQ(error_of([&] { a.required<std::string>("id"); }), c.want) << c.args.dump();
  }
  // Args keeps a reference to the argument object, so each one is named here.
  const json ok_args = {{"id", "42"}, {"ignored", true}}, opt_args = {{"input", nullptr}};
  const json empty = json::object(), bad_chan = {{"progress", "nope"}}, good_chan = json::parse(R"({"progress": {"__channel": 3}})");
  Args ok("delete_feed", ok_args, nullptr);
  EXPECT_EQ(ok.required<std::string>("id"), "42");
  Args opt("get_feeds", opt_args, nullptr);
  EXPECT_FALSE(opt.optional<std::string>("input").has_value());
  EXPECT_FALSE(opt.optional<std::string>("absent").has_value());

  Args bytes("delete_feed", empty, nullptr, true);
  const std::string bytes_text =
      "invalid args `id` for command `delete_feed`: command delete_feed expected a value for key id but the "
      "IPC call used a bytes payload";
  EXPECT_EQ(error_of([&] { bytes.required<std::string>("id"); }), bytes_text);
  EXPECT_EQ(error_of([&] { bytes.optional<std::string>("id"); }), bytes_text);

  Args chan("sync_all_feeds", bad_chan, nullptr);
  EXPECT_EQ(error_of([&] { chan.channel("progress"); }),
            "invalid args `progress` for command `sync_all_feeds`: invalid type: string \"nope\", expected a channel");
  EXPECT_EQ(Args("sync_all_feeds", good_chan, nullptr).channel("progress").id, 3u);

  cv::AppState state;
  state.data_dir = "/d";
  // A command without arguments still runs on a bytes payload.
  EXPECT_TRUE(call(state, "get_data_dir", nullptr, cv::cmd::Payload::Bytes).ok);
  auto r = call(state, "write_log", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, cv::cmd::ordered_json("invalid args `level` for command `write_log`: command write_log missing required key level"));
}

// A spawned command that no worker could be had for answers with that error.
TEST(Dispatcher, SpawnedCommandWithoutAWorkerAnswersTheError) {
  auto runtime = std::make_unique<cv::rt::Runtime>(2, 1, cv::testing::no_thread);
  cv::AppState state;
  state.runtime = runtime.get();
  auto r = call(state, "add_feed", {{"url", "https://example.com/feed"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, cv::cmd::ordered_json(cv::testing::no_thread_error()));
  // A command left queued for good would hold the runtime's shutdown too.
  if (!runtime->stop_by(std::chrono::steady_clock::now() + std::chrono::seconds(10))) (void)runtime.release();
}

TEST(Dispatcher, IdsTravelAsDecimalStrings) {
  EXPECT_EQ(cv::cmd::id_json(251658240001228805).dump(), "\"251658240001228805\"");
  EXPECT_EQ(cv::cmd::id_json(-5).dump(), "\"-5\"");
  EXPECT_EQ(cv::cmd::id_json(0).dump(), "\"0\"");
  EXPECT_EQ(cv::cmd::opt_id_json(std::nullopt).dump(), "null");
}

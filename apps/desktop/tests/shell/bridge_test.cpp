/*
 * Drives the bridge's call function against a fake window host, then checks the files the bridge
 * serves. Calls go through a local helper that captures the reply from the callback and expects it
 * before the bridge returns. Plugin commands are answered without an AppState, while application
 * commands need one. The fake host records what reaches it, which lets a test tell a call refused
 * beforehand from one the host turned down.
 */
#include "shell/bridge.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "formats/error.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/shell_policy.hpp"

namespace {

using nlohmann::json;
using cv::cmd::Reply;

// A window that maximises and minimises, and an opener that fails for one address.
class FakeHost : public cv::bridge::Host {
 public:
  // Filled before the command is looked at, so it also lists commands this window cannot answer.
  std::vector<std::string> window_calls;
  // Holds only the addresses that were opened; the failing one is left out.
  std::vector<std::string> opened;

  // An empty optional means that the window does not know the command. A JSON null is different:
  // the command worked and has no result.
  std::optional<json> window_command(std::string_view command) override {
    window_calls.emplace_back(command);
    if (command == "is_maximized") return json(true);
    if (command == "minimize") return json(nullptr);
    return std::nullopt;
  }
  // Here the optional works the other way round: a value is the error text, and an empty one means
  // success.
  std::optional<std::string> open_address(const std::string& url) override {
    if (url == "https://unhandled.example/") return std::string("no handler");
    opened.push_back(url);
    return std::nullopt;
  }
};

// The callback writes to a local variable by reference, so an answer after the return would be too
// late. If none came, the test is marked as failed and a failing reply is returned, so the caller
// can go on.
Reply call(FakeHost& host, cv::AppState* state, std::string_view name, const json& args = json::object()) {
  std::optional<Reply> got;
  cv::bridge::call(host, state, name, args, [&](Reply r) { got = std::move(r); });
  EXPECT_TRUE(got) << name << " did not answer before returning";
  return got.value_or(Reply{false, "no answer"});
}

TEST(Bridge, PluginCallsAreRoutedAfterTheAllowTable) {
  struct Case {
    const char* name;
    // A case written with {} passes JSON null, not the empty object that the helper uses by
    // default.
    json args;
    bool ok;
    json value;  // the result, or the error text
  };
  // Taken from the policy itself, so the expected text follows it when the wording changes.
  const std::string scope = cv::policy::shell_open_error();
  const Case cases[] = {
      {"plugin:window|set_title", {{"title", "x"}}, false, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:window|is_maximized", {}, true, true},
      {"plugin:window|minimize", {}, true, nullptr},
      {"plugin:window|is_focused", {}, false, "plugin:window|is_focused is not available in this window"},
      {"plugin:menu|new", {}, false, "plugin:menu|new is not available in this program"},
      {"plugin:path|join", {{"paths", {"/data", "assets", "a.png"}}}, true, "/data/assets/a.png"},
      {"plugin:event|unlisten", {{"event", "feed:imported"}}, true, nullptr},
      {"plugin:shell|open", {{"path", "https://example.com/a"}}, true, nullptr},
      {"plugin:shell|open", {{"path", "obsidian://open?path=a"}}, true, nullptr},
      {"plugin:shell|open", {{"path", "https://unhandled.example/"}}, false, "no handler"},
      {"plugin:shell|open", {{"path", "/home/user/vault/note.md"}}, false, scope},
      // Malformed arguments are answered, never thrown into the transport.
      {"plugin:shell|open", {{"path", 5}}, false, scope},
      {"plugin:shell|open", json::array({"https://example.com/a"}), false, scope},
  };
  FakeHost host;
  for (const auto& c : cases) {
    Reply r = call(host, nullptr, c.name, c.args);  // plugin calls need no application state
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args.dump();
    EXPECT_EQ(r.value.dump(), c.value.dump()) << c.name << " " << c.args.dump();
  }
  // The window is asked only for calls the allow table admits; the opener only inside the scope.
  EXPECT_EQ(host.window_calls, (std::vector<std::string>{"is_maximized", "minimize", "is_focused"}));
  EXPECT_EQ(host.opened, (std::vector<std::string>{"https://example.com/a", "obsidian://open?path=a"}));

  // A part that is not a string must come back as an error text, not as an exception.
  Reply bad_part = call(host, nullptr, "plugin:path|join", {{"paths", {"a", 1}}});
  EXPECT_FALSE(bad_part.ok);
  EXPECT_TRUE(bad_part.value.is_string());
}

// Two listeners on the same event must still differ in id, so the id cannot be derived from the
// event name.
TEST(Bridge, EveryListenGetsItsOwnId) {
  FakeHost host;
  Reply a = call(host, nullptr, "plugin:event|listen", {{"event", "feed:imported"}});
  Reply b = call(host, nullptr, "plugin:event|listen", {{"event", "feed:imported"}});
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_TRUE(a.value.is_number_unsigned() && b.value.is_number_unsigned());
  EXPECT_NE(a.value, b.value);
}

TEST(Bridge, ApplicationCommandsWaitForTheStartUpThenGoToTheDispatcher) {
  FakeHost host;
  // A null state stands for a program whose start-up has not finished.
  Reply early = call(host, nullptr, "get_settings");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.value, "the application is still starting");

  // Left without a database: an unknown name has to be answered before anything would need one.
  cv::AppState state;
  Reply unknown = call(host, &state, "no_such_command");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "Command no_such_command not found");
  EXPECT_TRUE(host.window_calls.empty());
}

TEST(Bridge, OnlyTheEntryPageCarriesThePolicy) {
  auto entry = cv::bridge::page_file("/");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->headers.size(), 1u);
  EXPECT_EQ(entry->headers[0].name, "Content-Security-Policy");
  EXPECT_EQ(entry->headers[0].value, cv::assets::content_security_policy());
  // Finding the prefix at position 0 is a starts-with check, so a charset may follow the type.
  EXPECT_EQ(entry->mime.rfind("text/html", 0), 0u);

  for (const auto& path : cv::assets::Index::embedded().paths()) {
    // The entry page was checked above; the remaining embedded files must come without extra
    // headers.
    if (path == "/index.html") continue;
    auto file = cv::bridge::page_file(path);
    ASSERT_TRUE(file) << path;
    EXPECT_TRUE(file->headers.empty()) << path;
  }
}

// Unlike a call, which answers with a failed reply, asking for an asset too early throws. The path
// is percent-encoded and stands for /tmp/a.png.
TEST(Bridge, AssetsWaitForTheStartUp) {
  try {
    cv::bridge::asset_file(nullptr, "/%2Ftmp%2Fa.png");
    ADD_FAILURE() << "served without a data directory";
  } catch (const cv::Error& e) {
    EXPECT_STREQ(e.what(), "asset protocol not ready");
  }
}

}  // namespace

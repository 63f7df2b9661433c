// Remote feed commands: create, list and pin feeds on the sync server.
#include <fmt/format.h>

#include "app/commands.hpp"
#include "logging/logging.hpp"
#include "sync/session.hpp"
#include "sync/sync_time.hpp"

namespace cv::sync {
namespace {

constexpr const char* kTarget = "corvella::sync::feed";
using ojson = nlohmann::ordered_json;

// The page form of a server feed record: title always (null when absent), the other optional
// texts only when present.
ojson read_feed_response(const nlohmann::json& v) {
  json::Fields f(v, "FeedResponse",
                 {"id", "url", "title", "custom_title", "category", "is_pinned", "notes"});
  auto id = f.required<std::int64_t>("id");
  auto url = f.required<std::string>("url");
  auto is_pinned = f.required<bool>("is_pinned");
  ojson o;
  // As text the id keeps all its digits in a page whose numbers are doubles, where
  // 9007199254740993 would round to 9007199254740992. pin_feed takes this text form back and turns
  // it into a number with parse_id.
  o["id"] = std::to_string(id);
  o["url"] = url;
  auto title = f.optional<std::string>("title");
  o["title"] = title ? ojson(*title) : ojson(nullptr);
  if (auto c = f.optional<std::string>("custom_title")) o["custom_title"] = *c;
  if (auto c = f.optional<std::string>("category")) o["category"] = *c;
  o["is_pinned"] = is_pinned;
  if (auto n = f.optional<std::string>("notes")) o["notes"] = *n;
  return o;
}

// Turns the server's list answer into its page form, entry by entry and in the server's order.
// Nothing here catches an error from read_feed_response, so one bad record fails the whole list.
// The total is the server's own figure and is not derived from the array's length.
ojson read_feed_list(const nlohmann::json& v) {
  json::Fields f(v, "FeedListResponse", {"feeds", "total"});
  auto feeds = f.required<nlohmann::json>("feeds");
  if (!feeds.is_array()) json::invalid_type(feeds, "a sequence");
  ojson o;
  o["feeds"] = ojson::array();
  for (const auto& e : feeds) o["feeds"].push_back(read_feed_response(e));
  o["total"] = f.required<std::int64_t>("total");
  return o;
}

// Encodes a query value as HTML form data: letters, digits and * - . _ stay, a space becomes +,
// and other bytes become % with two hex digits. For example "a b/c" gives "a+b%2Fc", and a
// multi-byte UTF-8 character gives one escape per byte.
std::string form_encode(std::string_view s) {
  std::string out;
  // The byte has to be unsigned: std::isalnum is undefined for a negative char, which is what
  // UTF-8 bytes above 127 are where char is signed.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

ojson opt_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

}  // namespace
}  // namespace cv::sync

using namespace cv::sync;

CV_COMMAND(create_feed) {
  auto url = ctx.args.required<std::string>("url");
  auto title = ctx.args.optional<std::string>("title");
  auto custom_title = ctx.args.optional<std::string>("customTitle");
  auto category = ctx.args.optional<std::string>("category");
  auto notes = ctx.args.optional<std::string>("notes");
  LOG_INFO(kTarget, "创建Feed订阅: {}", url);
  auto cfg = load_config(ctx.state);
  require_sign_in(cfg);
  ApiClient client = make_client(cfg, true);
  // All five keys are sent, with null for a text the page left out, unlike list_feeds, which omits
  // an absent filter from its query.
  ojson body;
  body["url"] = url;
  body["title"] = opt_text(title);
  body["custom_title"] = opt_text(custom_title);
  body["category"] = opt_text(category);
  body["notes"] = opt_text(notes);
  ojson out;
  // Filled by the decoder through its reference capture, so the log line below can use it without
  // reading it back from the JSON.
  bool is_new = false;
  try {
    out = client.call_decoded("POST", "/api/v1/feeds", true, body.dump(), [&](const nlohmann::json& v) {
      cv::json::Fields f(v, "CreateFeedApiResponse", {"code", "data"});
      (void)f.required<std::uint16_t>("code");
      auto data = f.required<nlohmann::json>("data");
      cv::json::Fields d(data, "CreateFeedData", {"feed_id", "is_new", "subscriber_count"});
      ojson o;
      o["feed_id"] = std::to_string(d.required<std::int64_t>("feed_id"));
      is_new = d.required<bool>("is_new");
      o["is_new"] = is_new;
      o["subscriber_count"] = d.required<std::int64_t>("subscriber_count");
      return o;
    });
  } catch (const SyncError& e) {
    // The code after the catch reads feed_id from out, so it relies on fail_step leaving by an
    // exception.
    fail_step("创建Feed失败: ", e);
  }
  LOG_INFO(kTarget, "Feed创建成功: id={}, is_new={}", out["feed_id"].get<std::string>(), is_new);
  return out;
}

CV_COMMAND(list_feeds) {
  auto category = ctx.args.optional<std::string>("category");
  auto is_pinned = ctx.args.optional<bool>("isPinned");
  auto limit = ctx.args.optional<std::int32_t>("limit");
  auto offset = ctx.args.optional<std::int32_t>("offset");
  LOG_INFO(kTarget, "获取Feed列表");
  auto cfg = load_config(ctx.state);
  require_sign_in(cfg);
  ApiClient client = make_client(cfg, true);
  // Only the filters that were given become pairs, and with none the path carries no question
  // mark. Category "a b" with limit 20 gives "/api/v1/feeds?category=a+b&limit=20". The other
  // values are numbers or fixed words and need no encoding.
  std::vector<std::string> pairs;
  if (category) pairs.push_back("category=" + form_encode(*category));
  if (is_pinned) pairs.push_back(std::string("is_pinned=") + (*is_pinned ? "true" : "false"));
  if (limit) pairs.push_back(fmt::format("limit={}", *limit));
  if (offset) pairs.push_back(fmt::format("offset={}", *offset));
  std::string path = "/api/v1/feeds";
  if (!pairs.empty()) path += "?" + fmt::format("{}", fmt::join(pairs, "&"));
  ojson out;
  try {
    out = client.call_decoded("GET", path, true, std::nullopt, read_feed_list);
  } catch (const SyncError& e) {
    fail_step("获取Feed列表失败: ", e);
  }
  LOG_INFO(kTarget, "获取Feed列表成功: total={}", out["total"].get<std::int64_t>());
  return out;
}

CV_COMMAND(pin_feed) {
  auto feed_text = ctx.args.required<std::string>("feedId");
  auto pinned = ctx.args.required<bool>("isPinned");
  // The id is checked before the configuration is loaded, so bad text is refused without touching
  // the database. The path below is built from the parsed number, not from the page's text.
  auto feed_id = parse_id(feed_text);
  if (!feed_id) throw cv::Error("Invalid feed ID");
  LOG_INFO(kTarget, "Pin Feed: feed_id={}, is_pinned={}", *feed_id, pinned);
  auto cfg = load_config(ctx.state);
  require_sign_in(cfg);
  ApiClient client = make_client(cfg, true);
  ojson body;
  body["is_pinned"] = pinned;
  ojson out;
  try {
    out = client.call_decoded("PUT", fmt::format("/api/v1/feeds/{}/pin", *feed_id), true, body.dump(),
                              read_feed_response);
  } catch (const SyncError& e) {
    fail_step("Pin Feed失败: ", e);
  }
  LOG_INFO(kTarget, "Pin Feed成功: feed_id={}", out["id"].get<std::string>());
  return out;
}

// Read and favourite marks sent to the sync server, and stored locally as the server answers.
#include <fmt/format.h>

#include "app/commands.hpp"
#include "logging/logging.hpp"
#include "sync/session.hpp"
#include "sync/wire.hpp"

namespace cv::sync {
namespace {

// Sets the read or favourite mark of one article. Both commands run update_status, and a MarkKind
// supplies the argument name, SQL, request path and texts for each. Signed in, the server is asked
// first and its answer, not the requested flag, goes into the local row. Signed out, the requested
// flag is written locally and the command still ends in an error.
constexpr const char* kTarget = "corvella::sync::article";
using ojson = nlohmann::ordered_json;

// The texts with {} are formatted at run time, so the compiler does not check them: start_log
// takes the id and the flag, path and success_log the id alone. The statement binds ?1 mark, ?2
// time and ?3 id, in the order write_local passes them.
struct MarkKind {
  const char* flag_arg;
  const char* start_log;
  const char* statement;
  const char* path;
  const char* mark_field;
  const char* time_field;
  const char* prefix;
  const char* success_log;
};

// The kinds are told apart by address, so pass kRead and kFavorite by reference; a copy would
// compare unequal to both.
const MarkKind kRead{"isRead",
                     "更新文章已读状态: article_id={}, is_read={}",
                     "UPDATE articles SET is_read = ?1, read_at = ?2, updated_at = ?2 WHERE id = ?3",
                     "/api/v1/articles/{}/read",
                     "is_read",
                     "read_at",
                     "更新已读状态失败: ",
                     "文章已读状态更新成功: article_id={}"};
const MarkKind kFavorite{"isFavorite",
                         "更新文章收藏状态: article_id={}, is_favorite={}",
                         "UPDATE articles SET is_favorite = ?1, favorited_at = ?2, updated_at = ?2 WHERE id = ?3",
                         "/api/v1/articles/{}/favorite",
                         "is_favorite",
                         "favorited_at",
                         "更新收藏状态失败: ",
                         "文章收藏状态更新成功: article_id={}"};

struct StatusAnswer {
  ojson page;
  bool mark;
  std::optional<UtcTime> time;
};

// Runs inside call_decoded, so a DecodeError from a field surfaces as a SyncError. Absent optional
// fields are left out of the page object, not set to null.
StatusAnswer read_status(const nlohmann::json& v, const MarkKind& kind) {
  json::Fields f(v, "ArticleStatusResponse",
                 {"article_id", "user_id", "is_read", "is_favorite", "read_at", "favorited_at", "updated_at"});
  auto article_id = f.required<std::int64_t>("article_id");
  auto user_id = f.optional<std::int64_t>("user_id");
  auto is_read = f.required<bool>("is_read");
  auto is_favorite = f.required<bool>("is_favorite");
  auto read_at = f.optional<UtcTime>("read_at");
  auto favorited_at = f.optional<UtcTime>("favorited_at");
  auto updated_at = f.required<UtcTime>("updated_at");
  ojson o;
  o["article_id"] = article_id;
  if (user_id) o["user_id"] = *user_id;
  o["is_read"] = is_read;
  o["is_favorite"] = is_favorite;
  if (read_at) o["read_at"] = format_z(*read_at);
  if (favorited_at) o["favorited_at"] = format_z(*favorited_at);
  o["updated_at"] = format_z(updated_at);
  bool read_kind = &kind == &kRead;
  return {o, read_kind ? is_read : is_favorite, read_kind ? read_at : favorited_at};
}

void write_local(AppState& state, const MarkKind& kind, bool mark, const std::string& time,
                 std::int64_t id) {
  state.db->with([&](sqlite::Database& db) {
    try {
      db.execute(kind.statement, mark, time, id);
    } catch (const sqlite::Error& e) {
      throw cv::Error(fmt::format("更新本地数据库失败: {}", e.what()));
    }
  });
}

ojson update_status(cmd::Context& ctx, const MarkKind& kind) {
  auto id_text = ctx.args.required<std::string>("articleId");
  bool flag = ctx.args.required<bool>(kind.flag_arg);
  std::string reason;
  auto id = parse_id(id_text, &reason);
  if (!id) throw cv::Error(fmt::format("Invalid article ID: {}", reason));
  LOG_INFO(kTarget, fmt::runtime(kind.start_log), *id, flag);
  auto cfg = load_config(ctx.state);
  if (!cfg.signed_in()) {
    LOG_INFO(kTarget, "未登录，仅更新本地数据库");
    // The row is already changed when the error below is thrown, so a caller must not read that
    // error as nothing done.
    write_local(ctx.state, kind, flag, format_db(utc_now()), *id);
    throw cv::Error("未登录，仅更新本地数据库");
  }
  ApiClient client = make_client(cfg, true);
  ojson body;
  // Both keys are sent, the one not being changed as null: marking read gives
  // {"is_read":true,"is_favorite":null}.
  body["is_read"] = &kind == &kRead ? ojson(flag) : ojson(nullptr);
  body["is_favorite"] = &kind == &kFavorite ? ojson(flag) : ojson(nullptr);
  StatusAnswer answer;
  try {
    answer = client.call_decoded("POST", fmt::format(fmt::runtime(kind.path), *id), true, body.dump(),
                                 [&](const nlohmann::json& v) { return read_status(v, kind); });
  } catch (const SyncError& e) {
    fail_step(kind.prefix, e);
  }
  // Reached only after the server accepted the mark, since fail_step does not return; a failed
  // request leaves the local row as it was. If this write fails, the server keeps the mark
  // although the command reports an error.
  write_local(ctx.state, kind, answer.mark, answer.time ? format_db(*answer.time) : "", *id);
  LOG_INFO(kTarget, fmt::runtime(kind.success_log), *id);
  return answer.page;
}

}  // namespace
}  // namespace cv::sync

CV_COMMAND(update_read_status) { return cv::sync::update_status(ctx, cv::sync::kRead); }
CV_COMMAND(update_favorite_status) { return cv::sync::update_status(ctx, cv::sync::kFavorite); }

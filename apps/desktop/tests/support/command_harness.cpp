/*
 * Each state is backed by its own directory, named from the process id and a running counter, so
 * neither two states in one test program nor two programs running at once share a database.
 */
#include "support/command_harness.hpp"

#include <atomic>
#include <future>
#include <unistd.h>

#include "app/db.hpp"
#include "platform/http.hpp"

namespace cv::testing {

std::shared_ptr<cv::AppState> make_state() {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("corvella-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, so a directory of this name may be left from an earlier run, and its
  // rows would otherwise turn up in this test.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "assets" / "images");
  std::filesystem::create_directories(dir / "assets" / "logos");
  auto db = cv::db::open_database(dir);
  cv::db::apply_schema(db);
  auto state = std::make_shared<cv::AppState>();
  state->db = std::make_shared<cv::Db>(std::move(db));
  state->data_dir = dir;
  state->images_dir = dir / "assets" / "images";
  state->logos_dir = dir / "assets" / "logos";
  state->http_client = std::make_shared<cv::http::Client>();
  return state;
}

CallResult call(cv::AppState& state, std::string_view name, const nlohmann::json& args) {
  // Shared with the responder: a spawned body may still be inside set_value when get returns.
  auto promise = std::make_shared<std::promise<cv::cmd::Reply>>();
  auto future = promise->get_future();
  cv::cmd::invoke(state, name, args, [promise](cv::cmd::Reply r) { promise->set_value(std::move(r)); });
  // Waits for the callback, on whichever thread it runs.
  auto r = future.get();
  return {r.ok, std::move(r.value)};
}

}  // namespace cv::testing

#include "support/command_harness.hpp"

#include <atomic>
#include <unistd.h>

#include "app/db.hpp"
#include "platform/http.hpp"

namespace test {

std::shared_ptr<cv::AppState> make_state() {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("corvella-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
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

CallResult call(cv::AppState& state, const std::string& name, const nlohmann::json& args) {
  std::promise<cv::cmd::Reply> p;
  auto f = p.get_future();
  cv::cmd::invoke(state, name, args, [&p](cv::cmd::Reply r) { p.set_value(std::move(r)); });
  auto r = f.get();
  return {r.ok, r.value};
}

}  // namespace test

#pragma once
// The one application state, built by the start-up and handed to every command.
#include <atomic>
#include <filesystem>
#include <memory>

#include "platform/poisonable.hpp"
#include "platform/sqlite.hpp"

namespace cv {

class Shell;
namespace http { class Client; }
namespace rt { class Runtime; }
namespace log { class Guard; }

using Db = Poisonable<sqlite::Database>;

struct AppState {
  std::shared_ptr<Db> db;
  // What the user's own actions fetch (subscribing, an article's page and images); bulk work
  // (an import, refresh-all, prefetch, logos) goes through bulk_client_of.
  std::shared_ptr<http::Client> http_client;
  std::shared_ptr<http::Client> bulk_http_client;
  std::filesystem::path data_dir;
  std::filesystem::path images_dir;  // <data_dir>/assets/images
  std::filesystem::path logos_dir;   // <data_dir>/assets/logos
  std::shared_ptr<log::Guard> log_guard;  // present while file logging runs
  std::shared_ptr<std::atomic<bool>> sync_cancelled = std::make_shared<std::atomic<bool>>(false);

  Shell* shell = nullptr;
  rt::Runtime* runtime = nullptr;  // unset: the process-wide runtime (see runtime_of)
};

// The runtime the state was given, else the process-wide one.
rt::Runtime& runtime_of(const AppState& state);

// The state's client for bulk transfers, else one with the default options of that class.
const http::Client& bulk_client_of(const AppState& state);

}  // namespace cv

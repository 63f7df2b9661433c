#include "app/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "app/db.hpp"
#include "app/launcher.hpp"
#include "app/settings.hpp"
#include "app/settings_store.hpp"
#include "app/startup_jobs.hpp"
#include "cv_id/cv_id.hpp"
#include "formats/error.hpp"
#include "logging/logging.hpp"
#include "logging/logging_setup.hpp"
#include "platform/http.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/quitting.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/transfer_loop.hpp"

namespace cv {
namespace {

constexpr const char* kTarget = "corvella";

// The platform's name in the text a machine id is derived from.
constexpr const char* kPlatformSuffix = "-linux";

std::optional<std::uint16_t> stored_machine_id(sqlite::Database& db) {
  auto text = settings::read_single(db, "SELECT value FROM sync_config WHERE key = 'machine_id'");
  if (!text) return std::nullopt;
  auto n = settings::parse_i32(*text);
  if (!n || *n < 1 || *n > cv_id::kMaxMachineId) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

}  // namespace

std::uint16_t assign_machine_id(sqlite::Database& db, const std::filesystem::path& data_dir) {
  if (auto stored = stored_machine_id(db)) return *stored;
  std::uint16_t derived = cv_id::machine_id_from_text(data_dir.native() + kPlatformSuffix);
  try {
    db.execute(
        "INSERT INTO sync_config (key, value) VALUES ('machine_id', ?1)\n"
        "             ON CONFLICT(key) DO UPDATE SET value = ?1, updated_at = CURRENT_TIMESTAMP",
        std::to_string(derived));
  } catch (const sqlite::Error&) {
    // The id is derived the same way at the next start; nothing is lost by not storing it.
  }
  return derived;
}

namespace {

void create_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(os_error_text(ec));
}

}  // namespace

std::shared_ptr<AppState> setup_hook(Shell& shell) {
  // 1-3: launcher record, data directory, proof that it is usable. The shell's claim comes
  // before the proof, which writes there: a start that meets another program on the directory
  // leaves it as it found it.
  launcher::LauncherConfig launcher_config = launcher::load_launcher_config();
  std::filesystem::path data_dir = launcher::resolve_data_dir(launcher_config);
  auto validate = [&](void (*step)(const std::filesystem::path&)) {
    try {
      step(data_dir);
    } catch (const Error& e) {
      throw Error(std::string("Failed to validate data directory: ") + e.what());
    }
  };
  validate(launcher::create_data_dir);
  shell.claim_data_dir(data_dir);
  validate(launcher::prove_data_dir_writable);

  // 4: database and schema, and the settings table, which the settings store keeps: made here,
  // once, so that a command that only writes a setting finds it on a first start too. It starts
  // empty, so the readers below still take their defaults.
  sqlite::Database db = db::open_database(data_dir);
  db::apply_schema(db);
  settings::ensure_settings_table(db);

  auto state = std::make_shared<AppState>();

  // 5: logging. The logger is process-wide: a second setup in one process (tests) keeps the first.
  static std::shared_ptr<log::Guard> process_log_guard;
  static bool logging_started = false;
  log::LogConfig log_config = read_log_config(db, data_dir);
  if (!logging_started) {
    try {
      process_log_guard = log::init_logging(log_config);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to initialize logging: %s\n", e.what());
      throw Error("Failed to initialize logging");
    }
    logging_started = true;
  }
  state->log_guard = process_log_guard;
  if (log_config.file_logging)
    LOG_INFO(kTarget, "File logging enabled. Log directory: {}", paths::debug_text(log_config.log_dir));
  else
    LOG_INFO(kTarget, "Console-only logging enabled");

  // 6: the shared HTTP clients, for the user's own transfers and for bulk ones. An import
  // fetches thousands of feeds at once: the transfers may use what the hard open-file limit
  // allows, not the usual soft 1,024.
  http::raise_open_file_limit();
  http::ClientOptions bulk{.transfer_class = http::TransferClass::Bulk};
  // A test of bodies that end at a limit of their own (a feed's cap) sets the bulk transfers'
  // time-out far beyond what reaching it takes on a busy machine, so that a time-out never
  // stands in for that limit.
  if (const char* ms = std::getenv("CORVELLA_TEST_BULK_TIMEOUT_MS")) {
    char* end = nullptr;
    const long long value = std::strtoll(ms, &end, 10);
    if (*ms != '\0' && *end == '\0' && value > 0) bulk.timeout = std::chrono::milliseconds(value);
  }
  try {
    state->http_client = std::make_shared<http::Client>(http::ClientOptions{});
    state->bulk_http_client = std::make_shared<http::Client>(bulk);
  } catch (const std::exception&) {
    throw Error("Failed to create HTTP client");
  }
  LOG_INFO(kTarget, "Using data directory: {}", paths::debug_text(data_dir));

  // 7: machine id and the id generator.
  std::uint16_t machine_id = assign_machine_id(db, data_dir);
  try {
    cv_id::init_global(machine_id);
    LOG_DEBUG(kTarget, "Snowflake ID generator initialized with machine_id: {} (range: {}-{})", machine_id, 256,
              511);
  } catch (const cv_id::IdError& e) {
    LOG_ERROR(kTarget, "Failed to initialize snowflake generator: {}", e.what());
  }

  // 8: asset folders.
  state->images_dir = data_dir / "assets" / "images";
  create_folder(state->images_dir);
  LOG_DEBUG(kTarget, "Assets directory: {}", paths::debug_text(state->images_dir));
  state->logos_dir = data_dir / "assets" / "logos";
  create_folder(state->logos_dir);
  LOG_DEBUG(kTarget, "Logo directory: {}", paths::debug_text(state->logos_dir));

  // 9: the launcher file, rewritten at every start and created at the first.
  try {
    launcher::save_launcher_config(launcher_config);
  } catch (const Error& e) {
    LOG_WARN(kTarget, "Failed to save launcher config: {}", e.what());
  }

  // 10: the state.
  state->db = std::make_shared<Db>(std::move(db));
  state->data_dir = data_dir;
  state->shell = &shell;
  state->runtime = &rt::Runtime::global();

  // 12-13: start-up jobs, then the main window.
  startup::spawn_startup_tasks(state);
  if (!shell.has_main_window()) throw Error("Main window not found");

  LOG_INFO(kTarget, "Corvella started successfully with data dir: {}", paths::debug_text(data_dir));
  return state;
}

void shutdown_app(AppState& state) {
  // Write out what the background writer still holds before the process ends.
  log::flush();
  state.log_guard.reset();
}

void quit_app(AppState& state, int exit_status) {
  const auto deadline = std::chrono::steady_clock::now() + kQuitWait;
  rt::begin_quitting();
  if (runtime_of(state).stop_by(deadline)) {
    // The counterpart of the warning below: a log then tells which way the program ended.
    LOG_INFO(kTarget, "All work ended; shutting down");
    shutdown_app(state);
    return;
  }
  LOG_WARN(kTarget, "Work still running after {} ms; ending the process", kQuitWait.count());
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit_status);
}

}  // namespace cv

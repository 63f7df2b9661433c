#pragma once
// Start-up shared by both shells: launcher file, data directory, database and schema, logging,
// HTTP client, machine id and ID generator, asset folders, the application state, and the
// start-up jobs. The shell passes itself so commands can reach the desktop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/app_state.hpp"

namespace cv {

class Shell;

// Runs the setup steps in order. Throws cv::Error with the failing step's text; the shell then
// ends the process with that text.
std::shared_ptr<AppState> setup_hook(Shell& shell);

// The machine id for the id generator: the one stored in sync_config when it is 1..1023, else
// one derived from "<data dir>-linux" (256..511) and stored (a failed store is ignored).
std::uint16_t assign_machine_id(sqlite::Database& db, const std::filesystem::path& data_dir);

// Flushes and stops the background log writer (called once at exit).
void shutdown_app(AppState& state);

// How long quitting waits for running work before it ends the process regardless.
inline constexpr std::chrono::milliseconds kQuitWait{1200};

// Quitting, called by the shell once its event loop has ended and before the shell goes: marks
// the process as quitting (the refresh of all feeds, an import and the start-up jobs stop,
// transfers abort, pauses end), and waits up to kQuitWait for the runtime's work to end. When it
// has, the runtime is stopped, nothing touches the state or the shell any more, "All work ended;
// shutting down" is logged and shutdown_app runs. When work is still stuck, a warning saying so
// is logged, the logs are flushed and the process ends at once with exit_status: the static
// destructors would join that work, and freeing the state or the shell under it would crash.
// Ending there is safe for the database (its journal keeps what was committed; a transaction in
// flight is rolled back at the next open).
void quit_app(AppState& state, int exit_status);

}  // namespace cv

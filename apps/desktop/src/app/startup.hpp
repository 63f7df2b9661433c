#pragma once
// Start-up shared by both shells: launcher file, data directory, database and schema, logging,
// HTTP client, machine id and ID generator, asset folders, the application state, and the
// start-up jobs. The shell passes itself so commands can reach the desktop.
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

}  // namespace cv

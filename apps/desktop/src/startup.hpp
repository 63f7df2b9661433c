#pragma once
// Start-up shared by both shells: launcher file, data directory, database and schema, logging,
// HTTP client, machine id and ID generator, asset folders, the application state, and the
// start-up jobs. The shell passes itself so commands can reach the desktop.
#include <memory>

#include "app_state.hpp"

namespace cv {

class Shell;

// Runs the setup steps in order. Throws cv::Error with the failing step's text; the shell then
// ends the process with that text.
std::shared_ptr<AppState> setup_hook(Shell& shell);

// Flushes and stops the background log writer (called once at exit).
void shutdown_app(AppState& state);

}  // namespace cv

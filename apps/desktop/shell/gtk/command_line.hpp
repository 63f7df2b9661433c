#pragma once
// The desktop program's command line. GTK takes its own options (--display and the like) out
// of it first; of what is left the program reads --help alone.
#include <optional>

namespace corvella {

// Reads what GTK left of the command line. Nothing when the program is to start; otherwise it
// has printed its usage (asked for: 0) or what it does not understand (2), and ends with that.
std::optional<int> read_command_line(int argc, char** argv);

}  // namespace corvella

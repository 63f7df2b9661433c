/*
 * Looks through all the arguments for a help flag first, so `foo --help` prints the usage and
 * gives 0, and only then reports the first leftover argument and gives 2.
 */
#include "command_line.hpp"

#include <cstdio>
#include <string_view>

namespace corvella {
namespace {

constexpr const char* kUsage =
    "Usage: corvella [--help]\n"
    "\n"
    "Corvella, a reader for RSS and Atom feeds. It opens its window on the data directory that\n"
    "$XDG_CONFIG_HOME/com.corvella.rss/launcher.json names, by default\n"
    "$XDG_DATA_HOME/com.corvella.rss (~/.local/share/com.corvella.rss).\n"
    "\n"
    "  -h, --help   print this help and end\n"
    "\n"
    "GTK's own options, such as --display=DISPLAY, are read as GTK reads them.\n";

}  // namespace

std::optional<int> read_command_line(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone `--` lets the program start; in `-- foo` it is not last, so `--` itself is reported
    // as an unknown option.
    if (arg == "--" && i + 1 == argc) break;
    // A single `-` has size 1 and so counts as an argument.
    const bool option = arg.size() > 1 && arg[0] == '-';
    std::fprintf(stderr, "corvella: %s '%s'\nTry 'corvella --help' for what it takes.\n",
                 option ? "unknown option" : "unexpected argument", argv[i]);
    return 2;
  }
  return std::nullopt;
}

}  // namespace corvella

#pragma once
// The program's own icon, the teal square with the feed mark, drawn here rather than kept in a
// file: the window takes its pixels, and the tray's hosts, which load icons by name from files,
// find it in a folder of the program's own that it names to them.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <optional>

namespace corvella {

// The icon's name in the folder below.
inline constexpr const char* kIconName = "com.corvella.rss";

// The icon at size×size pixels (a new reference). At 16 it is the window's icon as it always was.
GdkPixbuf* program_icon(int size);

// Writes the icon, in the sizes panels ask for, into `<user cache>/com.corvella.rss/icons`: once
// as a file of its own in that folder, once in the folder's hicolor theme (where hosts that load
// from themes only look). Files that already hold these pixels are left alone. Where the cache
// cannot be written, a new temporary folder takes them. Gives the folder, or nothing when no
// folder can be written.
std::optional<std::filesystem::path> install_icon_folder();

}  // namespace corvella

#include "program_icon.hpp"

#include <glib.h>

#include <cmath>
#include <string>
#include <system_error>

#include "logging/logging.hpp"
#include "platform/paths.hpp"

namespace corvella {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "corvella::shell";

// The mark is drawn on a 16-unit grid: a dot at (4, 12) and two arcs about it, pale on teal.
bool on_mark(double x, double y) {
  const double d = std::hypot(x - 4.0, y - 12.0);
  return d < 1.5 || (std::abs(d - 5.5) < 0.8 && x >= 4 && y <= 12) || (std::abs(d - 9.5) < 0.8 && x >= 4 && y <= 12);
}

constexpr guchar kTeal[3] = {0x0e, 0x94, 0x88};
constexpr guchar kPale[3] = {0xe6, 0xfa, 0xf5};

// What a file holds, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& file) {
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &data, &size, nullptr)) return std::nullopt;
  std::string out(data, size);
  g_free(data);
  return out;
}

// Writes bytes as the file's whole content unless it holds them already; a reader never sees
// half a file (another program may be reading or writing the same one).
bool put_file(const fs::path& file, const std::string& bytes) {
  if (read_file(file) == bytes) return true;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return false;
  return g_file_set_contents(file.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
}

std::optional<std::string> png_bytes(int size) {
  GdkPixbuf* icon = program_icon(size);
  gchar* buf = nullptr;
  gsize len = 0;
  const gboolean ok = gdk_pixbuf_save_to_buffer(icon, &buf, &len, "png", nullptr, nullptr);
  g_object_unref(icon);
  if (!ok) return std::nullopt;
  std::string out(buf, len);
  g_free(buf);
  return out;
}

// The few lines a theme needs where no hicolor theme is installed: the folders of the sizes below.
constexpr const char* kThemeIndex =
    "[Icon Theme]\nName=Hicolor\nComment=Fallback icon theme\nHidden=true\n"
    "Directories=16x16/apps,22x22/apps,24x24/apps,32x32/apps,48x48/apps,64x64/apps\n\n"
    "[16x16/apps]\nSize=16\nContext=Applications\nType=Threshold\n\n"
    "[22x22/apps]\nSize=22\nContext=Applications\nType=Threshold\n\n"
    "[24x24/apps]\nSize=24\nContext=Applications\nType=Threshold\n\n"
    "[32x32/apps]\nSize=32\nContext=Applications\nType=Threshold\n\n"
    "[48x48/apps]\nSize=48\nContext=Applications\nType=Threshold\n\n"
    "[64x64/apps]\nSize=64\nContext=Applications\nType=Threshold\n";

}  // namespace

GdkPixbuf* program_icon(int size) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  // One sample a pixel at 16, where the grid is the pixels; above it 4×4 samples a pixel, for
  // edges that do not step.
  const int n = size <= 16 ? 1 : 4;
  const double unit = 16.0 / size;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      int hits = 0;
      for (int sy = 0; sy < n; ++sy)
        for (int sx = 0; sx < n; ++sx)
          hits += on_mark((x + (sx + 0.5) / n) * unit - 0.5, (y + (sy + 0.5) / n) * unit - 0.5);
      const double cover = static_cast<double>(hits) / (n * n);
      guchar* p = px + y * stride + x * 4;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<guchar>(std::lround(kTeal[c] + (kPale[c] - kTeal[c]) * cover));
      p[3] = 0xff;
    }
  return pb;
}

namespace {

bool write_icon_folder(const fs::path& folder) {
  const std::string file = std::string(kIconName) + ".png";
  for (int size : {16, 22, 24, 32, 48, 64}) {
    auto png = png_bytes(size);
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    if (!png || !put_file(folder / "hicolor" / dir / "apps" / file, *png)) return false;
    if (size == 64 && !put_file(folder / file, *png)) return false;
  }
  return put_file(folder / "hicolor" / "index.theme", kThemeIndex);
}

}  // namespace

std::optional<fs::path> install_icon_folder() {
  const fs::path folder = fs::path(g_get_user_cache_dir()) / "com.corvella.rss" / "icons";
  if (write_icon_folder(folder)) return folder;
  // A cache that cannot be written: a folder of this start's own among the temporary files.
  if (gchar* made = g_dir_make_tmp("corvella-icons-XXXXXX", nullptr)) {
    const fs::path temporary = made;
    g_free(made);
    if (write_icon_folder(temporary)) {
      // Gone when the program ends, so that starts do not pile up folders.
      static struct RemovedAtExit {
        fs::path folder;
        ~RemovedAtExit() {
          std::error_code ec;
          if (!folder.empty()) fs::remove_all(folder, ec);
        }
      } removed;
      removed.folder = temporary;
      LOG_WARN(kTarget, "Cannot write the tray icon under {}; it is under {} instead", cv::paths::debug_text(folder),
               cv::paths::debug_text(temporary));
      return temporary;
    }
  }
  LOG_WARN(kTarget, "Cannot write the tray icon under {}: hosts are given a stock icon", cv::paths::debug_text(folder));
  return std::nullopt;
}

}  // namespace corvella

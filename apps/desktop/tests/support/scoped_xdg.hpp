#pragma once
// Points the per-user data and config folders at a temp dir for the test's life.
#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace cv::testing {

struct ScopedXdg {
  TempDir root;
  ScopedEnv data{"XDG_DATA_HOME", (root / "data").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root / "config").string()};

  std::filesystem::path data_dir() const { return root / "data" / "com.corvella.rss"; }
  std::filesystem::path launcher() const { return root / "config" / "com.corvella.rss" / "launcher.json"; }
};

}  // namespace cv::testing

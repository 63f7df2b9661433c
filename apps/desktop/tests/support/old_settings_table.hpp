#pragma once
// The settings table of older databases: one row of columns, where the current one keeps a
// row per category and key.

namespace cv::testing {

inline constexpr const char* kOldSettingsTable =
    "CREATE TABLE settings (id INTEGER PRIMARY KEY, language TEXT, retention_days INTEGER, "
    "auto_cleanup INTEGER, theme TEXT)";

}  // namespace cv::testing

#pragma once
// The one database file, sqlite.db in the data directory, and its schema.
#include <filesystem>

#include "platform/sqlite.hpp"

namespace cv::db {

// Opens <data_dir>/sqlite.db (read-write, created when missing, URI names, no per-connection
// mutex, extended result codes) with a busy time-out of 5000 ms. Throws sqlite::Error.
sqlite::Database open_database(const std::filesystem::path& data_dir);

// Creates every table the program needs and brings an older database up to date. Column and
// index additions that fail (normally: they exist already) are logged at debug and skipped; the
// table batches are fatal and throw sqlite::Error.
void apply_schema(sqlite::Database& db);

}  // namespace cv::db

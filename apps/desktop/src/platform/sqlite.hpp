#pragma once
// Thin RAII layer over the SQLite C interface: one connection, prepared statements with numbered
// binds, typed column reads, a statement cache keyed by SQL text, and errors that carry the
// extended result code and SQLite's own message.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "formats/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace cv::sqlite {

// A database failure. what() is the user-facing text (SQLite's message, or "Query returned no
// rows"); debug_text() is the longer form used in debug log lines.
class Error : public cv::Error {
 public:
  Error(int code, int extended_code, std::string message);
  int code() const { return code_; }
  int extended_code() const { return extended_; }
  bool no_rows() const { return code_ == -1; }
  std::string debug_text() const;

  static Error no_rows_error();

 private:
  int code_;
  int extended_;
};

struct Null {};
using Value = std::variant<Null, std::int64_t, double, std::string>;

class Database;

// One prepared statement. Binds are numbered from 1 like ?1, ?2 in the SQL text.
class Statement {
 public:
  Statement(Database& db, sqlite3_stmt* stmt, bool cached);
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  // Binds text without copying it: the caller keeps it alive and unchanged until the statement
  // is stepped to its end or reset (a statement returned to the cache is reset).
  Statement& bind_ref(int index, std::string_view v);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, nullptr);
  }

  // Binds all arguments in order starting at ?1.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances; true when a row is available.
  bool step();
  // Steps to the end; returns the number of rows changed.
  std::int64_t exec();
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  // True when the column holds text (not a number, blob or NULL).
  bool is_text(int col) const;
  std::int64_t get_int64(int col) const;
  int get_int(int col) const;
  double get_double(int col) const;
  // Text columns must hold valid UTF-8; anything else is a typed-read error.
  std::string get_text(int col) const;
  std::optional<std::string> get_opt_text(int col) const;
  // The bytes of a text column as stored, unchecked and uncopied; valid until the next step.
  std::string_view text_bytes(int col) const;
  std::optional<std::int64_t> get_opt_int64(int col) const;
  bool get_bool(int col) const { return get_int64(col) != 0; }
  Value get_value(int col) const;
  std::string column_name(int col) const;

 private:
  Database* db_;
  sqlite3_stmt* stmt_;
  bool cached_;
  bool done_ = false;
};

enum class OpenFlags : int {
  Default = 0,
};

class Database {
 public:
  // Opens read-write, creating the file when missing, with URI names, no per-connection mutex
  // (the caller serialises use) and extended result codes.
  static Database open(const std::filesystem::path& file);
  static Database open_memory();

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  ~Database();

  sqlite3* handle() const { return db_; }

  // A fresh statement (not cached).
  Statement prepare(std::string_view sql);
  // A statement from the cache keyed by SQL text; returned to the cache when it goes out of scope.
  Statement cached(std::string_view sql);

  // Runs a batch of statements separated by semicolons, each on its own (no transaction).
  void exec_batch(const std::string& sql);
  // Prepares and steps one statement; returns the number of rows changed.
  template <class... A>
  std::int64_t execute(std::string_view sql, const A&... args) {
    auto st = cached(sql);
    st.bind_all(args...);
    return st.exec();
  }

  // Runs one query and reads its first row with f(stmt); throws "Query returned no rows" when the
  // query gives none.
  template <class F, class... A>
  auto query_row(std::string_view sql, F&& f, const A&... args) {
    auto st = cached(sql);
    st.bind_all(args...);
    if (!st.step()) throw Error::no_rows_error();
    return f(st);
  }

  std::int64_t last_insert_rowid() const;
  // False when no transaction is open (autocommit), also after SQLite rolled one back itself.
  bool in_transaction() const;
  std::int64_t changes() const;
  void busy_timeout(int ms);

  // Runs f inside BEGIN ... COMMIT; rolls back when f throws.
  template <class F>
  auto transaction(F&& f) {
    exec_batch("BEGIN");
    try {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        exec_batch("COMMIT");
      } else {
        auto r = f();
        exec_batch("COMMIT");
        return r;
      }
    } catch (...) {
      try {
        exec_batch("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }

  // Error from the connection's current state.
  [[noreturn]] void raise(int rc) const;

 private:
  friend class Statement;
  explicit Database(sqlite3* db);
  void give_back(sqlite3_stmt* stmt);
  // Finalizes the cached statements and closes the connection (destructor and move assignment).
  void release();

  // Idle cached statements by SQL text. Looked up by string_view and kept in per-text lists, so a
  // statement taken from the cache and handed back costs no allocation.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct SqlEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, SqlHash, SqlEq> cache_;
  std::size_t idle_ = 0;
};

}  // namespace cv::sqlite

/*
 * Wraps the SQLite C API in owning types that throw Error on failure. A Database opens the
 * connection and compiles SQL into Statements, which are bound, stepped and read column by column.
 * A Statement from cached goes back to its connection's pool when destroyed, while one from
 * prepare is finalized. Each Statement keeps a pointer to its Database, so the Database must
 * outlive it and stay where it is.
 */
#include "platform/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "formats/utf8.hpp"

namespace cv::sqlite {
namespace {

// The low byte of an extended code is its primary code: 2067 (a UNIQUE violation) & 0xFF is 19,
// SQLITE_CONSTRAINT.
std::string code_name(int code) {
  switch (code & 0xFF) {
    case SQLITE_CONSTRAINT: return "ConstraintViolation";
    case SQLITE_BUSY: return "DatabaseBusy";
    case SQLITE_LOCKED: return "DatabaseLocked";
    case SQLITE_NOMEM: return "OutOfMemory";
    case SQLITE_READONLY: return "ReadOnly";
    case SQLITE_IOERR: return "SystemIoFailure";
    case SQLITE_CORRUPT: return "DatabaseCorrupt";
    case SQLITE_FULL: return "DiskFull";
    case SQLITE_CANTOPEN: return "CannotOpen";
    case SQLITE_NOTADB: return "NotADatabase";
    case SQLITE_MISMATCH: return "TypeMismatch";
    case SQLITE_RANGE: return "ParameterOutOfRange";
    case SQLITE_ERROR: return "Unknown";
    default: return "Unknown";
  }
}

}  // namespace

Error::Error(int code, int extended_code, std::string message)
    : cv::Error(std::move(message)), code_(code), extended_(extended_code) {}

// SQLite has no result code -1, so this cannot be mistaken for a failure it reported.
Error Error::no_rows_error() { return Error(-1, -1, "Query returned no rows"); }

std::string Error::debug_text() const {
  if (no_rows()) return "QueryReturnedNoRows";
  return fmt::format("SqliteFailure(Error {{ code: {}, extended_code: {} }}, Some(\"{}\"))",
                     code_name(code_), extended_, what());
}

// ---- Statement ----

Statement::Statement(Database& db, sqlite3_stmt* stmt, bool cached)
    : db_(&db), stmt_(stmt), cached_(cached) {}

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), cached_(o.cached_), done_(o.done_) {
  // The emptied source then skips its destructor's work, so the handle is given back or finalized
  // once.
  o.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cached_) {
    db_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) db_->raise(rc);
  return *this;
}
Statement& Statement::bind(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc != SQLITE_OK) db_->raise(rc);
  return *this;
}
Statement& Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK) db_->raise(rc);
  return *this;
}
// SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go away as soon as this returns.
Statement& Statement::bind(int index, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) db_->raise(rc);
  return *this;
}

// Nothing is copied: the bytes behind v must stay alive and unchanged until the parameter is bound
// again or the statement is destroyed. A reset alone does not let go of them.
Statement& Statement::bind_ref(int index, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) db_->raise(rc);
  return *this;
}

bool Statement::step() {
  // Stepping a finished statement again would make SQLite restart it and, for an INSERT, write a
  // second time. It stays finished until reset.
  if (done_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    done_ = true;
    return false;
  }
  // Set before throwing, so a caller that catches the error and steps again gets false instead of
  // another run.
  done_ = true;
  db_->raise(rc);
}

// Rows are stepped over and dropped. The count belongs to the connection's latest INSERT, UPDATE
// or DELETE, so after a statement such as CREATE TABLE it is still the earlier one.
std::int64_t Statement::exec() {
  while (step()) {
  }
  return sqlite3_changes64(db_->handle());
}

// Bound values survive a reset. The return code is ignored because it only repeats the failure of
// the last step, which step has already thrown.
void Statement::reset() {
  sqlite3_reset(stmt_);
  done_ = false;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// The kinds table is indexed by SQLite's type codes, 1 (integer) to 5 (null); anything else shows
// as "?".
static Error type_error(sqlite3_stmt* st, int col, const char* /*wanted*/) {
  const char* name = sqlite3_column_name(st, col);
  static const char* kinds[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  int t = sqlite3_column_type(st, col);
  return Error(SQLITE_MISMATCH, SQLITE_MISMATCH,
               fmt::format("Invalid column type {} at index: {}, name: {}",
                           kinds[t >= 1 && t <= 5 ? t : 0], col, name ? name : "?"));
}

// Strict on purpose of type: SQLite itself would turn the text "12" into 12, here it throws.
std::int64_t Statement::get_int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) throw type_error(stmt_, col, "Integer");
  return sqlite3_column_int64(stmt_, col);
}
int Statement::get_int(int col) const {
  auto v = get_int64(col);
  if (v < INT32_MIN || v > INT32_MAX)
    throw Error(SQLITE_RANGE, SQLITE_RANGE,
                fmt::format("Integer {} out of range at index {}", v, col));
  return static_cast<int>(v);
}
double Statement::get_double(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  // Integers are accepted as well and converted; beyond 2^53 they may be rounded.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) throw type_error(stmt_, col, "Real");
  return sqlite3_column_double(stmt_, col);
}
std::string Statement::get_text(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_TEXT) throw type_error(stmt_, col, "Text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length comes from SQLite, so text with an embedded NUL is kept whole. It is asked for
  // after the text call, which may convert the value and change its size.
  std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!utf8::valid(s))
    throw Error(SQLITE_MISMATCH, SQLITE_MISMATCH,
                fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", col));
  return s;
}
// The view points into SQLite's memory and ends with the next step, reset or destruction of the
// statement. Nothing is checked: NULL gives an empty view, a number its text form, and invalid
// UTF-8 passes through.
std::string_view Statement::text_bytes(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
}
// Only NULL gives nullopt; a value of another type still throws.
std::optional<std::string> Statement::get_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}
std::optional<std::int64_t> Statement::get_opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_int64(col);
}
bool Statement::is_text(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_TEXT; }

// Text and blobs both come back as std::string, but only text must be valid UTF-8. A zero-length
// blob has a null pointer, hence the fallback to "".
Value Statement::get_value(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt_, col);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, col);
    case SQLITE_TEXT: return get_text(col);
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    }
    default: return Null{};
  }
}
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

// ---- Database ----

Database::Database(sqlite3* db) : db_(db) {}
// Move only while no Statement is alive, as those would still point at the old object, whose
// handle is now null.
Database::Database(Database&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)), idle_(o.idle_) {
  o.db_ = nullptr;
  o.cache_.clear();
  o.idle_ = 0;
}
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    idle_ = o.idle_;
    o.db_ = nullptr;
    o.cache_.clear();
    o.idle_ = 0;
  }
  return *this;
}
Database::~Database() { release(); }

// Idle statements are finalized before the close. With sqlite3_close_v2, a statement still in use
// elsewhere delays the real closing until it is finalized.
void Database::release() {
  for (auto& [sql, list] : cache_)
    for (sqlite3_stmt* st : list) sqlite3_finalize(st);
  cache_.clear();
  idle_ = 0;
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Database Database::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking, so callers must not use one connection from two
  // threads at once. With URI, a name starting with "file:" is read as a URI.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. It carries the message and must
    // be closed, after the message is copied.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    if (db) sqlite3_close_v2(db);
    throw Error(rc, ext, msg);
  }
  sqlite3_extended_result_codes(db, 1);
  Database out(db);
  // A locked database is retried for up to 5000 ms before SQLITE_BUSY comes back.
  out.busy_timeout(5000);
  return out;
}

Database Database::open_memory() { return open(":memory:"); }

// Call it right after the failing call: the message and extended code describe the connection's
// latest call, and another one may replace them.
void Database::raise(int rc) const {
  int ext = sqlite3_extended_errcode(db_);
  const char* msg = sqlite3_errmsg(db_);
  throw Error(rc & 0xFF, ext, msg ? msg : sqlite3_errstr(rc));
}

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) raise(rc);
  // Blank or comment-only SQL compiles without error to a null statement.
  if (!st) throw Error(SQLITE_MISUSE, SQLITE_MISUSE, "empty statement");
  return Statement(*this, st, false);
}

// The handle leaves the pool while in use, so two live statements with the same SQL get separate
// handles. A newly compiled one enters the pool only when given back.
Statement Database::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.empty()) {
    sqlite3_stmt* st = it->second.back();
    it->second.pop_back();
    --idle_;
    return Statement(*this, st, true);
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) raise(rc);
  if (!st) throw Error(SQLITE_MISUSE, SQLITE_MISUSE, "empty statement");
  return Statement(*this, st, true);
}

// The reset ends an unfinished read, which could otherwise hold its lock while idle, and clearing
// drops pointers left by bind_ref. The limit of 128 idle statements covers all SQL texts together.
void Database::give_back(sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (idle_ >= 128) {
    sqlite3_finalize(st);
    return;
  }
  std::string_view sql = sqlite3_sql(st);
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(std::string(sql), std::vector<sqlite3_stmt*>{}).first;
  it->second.push_back(st);
  ++idle_;
}

// Runs the statements in order and stops at the first failure; what earlier ones did is not undone
// here.
void Database::exec_batch(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(rc & 0xFF, sqlite3_extended_errcode(db_), msg);
  }
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
void Database::busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

// SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK, also when an error
// makes it roll back by itself. commit_batch relies on this to notice a lost transaction.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace cv::sqlite

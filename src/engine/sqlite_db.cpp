/*
 * Wraps SQLite's C interface so that each failure it checks leaves as a SqliteError. A SqliteDb
 * owns the connection; a SqliteStatement borrows that handle, compiles one piece of SQL and owns
 * the result. Values go in through the bind calls, step() moves to a row, and the column readers
 * copy data out of that row. A statement that is to run again must be reset before new values are
 * bound.
 */
#include "engine/sqlite_db.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace korvane::engine {

bool SqliteError::damaged() const { return code_ == SQLITE_NOTADB || code_ == SQLITE_CORRUPT; }

void throw_sqlite(sqlite3* db, int rc) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ, 266, becomes 10,
    // SQLITE_IOERR. damaged() compares with primary codes and relies on this.
    throw SqliteError(rc & 0xFF, message ? message : sqlite3_errstr(rc));
}

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
    // The length is passed, so the SQL needs no terminator. The null tail pointer means that text
    // after the first statement is ignored.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db, rc);
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) throw_sqlite(db_, rc);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // away before step(). A view whose data pointer is null binds NULL, not an empty text.
    if (int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        rc != SQLITE_OK)
        throw_sqlite(db_, rc);
    return *this;
}

SqliteStatement& SqliteStatement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    if (int rc = sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        rc != SQLITE_OK)
        throw_sqlite(db_, rc);
    return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
    if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) throw_sqlite(db_, rc);
    return *this;
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // A failed statement is reset so that it can be used again; rc still holds the step's own
    // result.
    sqlite3_reset(stmt_);
    throw_sqlite(db_, rc);
}

void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bound values. Clearing them makes a parameter that is not bound
    // again NULL instead of the previous run's value.
    sqlite3_clear_bindings(stmt_);
}

// Columns count from 0, while bind indexes count from 1. NULL reads as 0 here; is_null() tells
// them apart.
std::int64_t SqliteStatement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqliteStatement::text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    // The byte count is asked for after the text call, which may convert the value to UTF-8. Using
    // it keeps embedded zero bytes.
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
}

std::vector<std::uint8_t> SqliteStatement::blob(int column) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

bool SqliteStatement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

SqliteDb::SqliteDb(const std::filesystem::path& file, bool read_only) {
    const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // SQLite takes UTF-8 names on every system.
    const auto name = file.u8string();
    const int rc =
        sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close. The destructor
        // does not run when a constructor throws, hence the close here.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(rc & 0xFF, fmt::format("{}: {}", file.string(), message));
    }
    sqlite3_extended_result_codes(db_, 0);
    // A locked database is retried for up to 2000 ms before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(db_, 2000);
}

SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

void SqliteDb::exec(std::string_view sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw SqliteError(rc & 0xFF, message);
    }
}

std::int64_t SqliteDb::pragma_integer(std::string_view pragma) {
    SqliteStatement s(db_, pragma);
    // No row gives 0, which a caller cannot tell from a real 0.
    return s.step() ? s.integer(0) : 0;
}

std::string SqliteDb::pragma_text(std::string_view pragma) {
    SqliteStatement s(db_, pragma);
    return s.step() ? s.text(0) : std::string();
}

}  // namespace korvane::engine

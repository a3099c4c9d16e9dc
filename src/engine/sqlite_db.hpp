#pragma once
// A thin owner of one SQLite connection and its prepared statements: failures become
// SqliteError carrying SQLite's code and message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::engine {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }  // the primary result code (SQLITE_FULL, SQLITE_NOTADB, ...)
    bool damaged() const;               // the file is no database or a damaged one

private:
    int code_;
};

class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind_blob(int index, std::span<const std::uint8_t> bytes);
    SqliteStatement& bind_null(int index);

    bool step();  // true: a row is ready
    void reset();
    void run() {  // one step of a statement without rows, ready for the next binding
        step();
        reset();
    }

    std::int64_t integer(int column) const;
    std::string text(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    bool is_null(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
public:
    // Opens (read-write, created when missing) or throws SqliteError.
    explicit SqliteDb(const std::filesystem::path& file, bool read_only = false);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void exec(std::string_view sql);
    std::int64_t pragma_integer(std::string_view pragma);  // "PRAGMA page_count" -> its number
    std::string pragma_text(std::string_view pragma);
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

[[noreturn]] void throw_sqlite(sqlite3* db, int rc);

}  // namespace korvane::engine

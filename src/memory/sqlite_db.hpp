#pragma once
// A thin owner of one SQLite connection and its prepared statements. Failures throw SqliteError carrying
// SQLite's result code, so a caller can tell a damaged file (SQLITE_CORRUPT, SQLITE_NOTADB) from a busy one.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace dz::memory {

class SqliteError : public std::runtime_error {
  public:
    SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }
    // The file is not a database or its content is inconsistent.
    bool damaged() const;

  private:
    int code_;
};

class SqliteStmt {
  public:
    SqliteStmt(sqlite3* db, std::string_view sql);
    ~SqliteStmt();
    SqliteStmt(const SqliteStmt&) = delete;
    SqliteStmt& operator=(const SqliteStmt&) = delete;

    SqliteStmt& bind(int index, std::int64_t value);
    SqliteStmt& bind(int index, std::string_view text);
    // Steps once: true while a row is there.
    bool step();
    // Runs to the end, for statements without rows.
    void run();
    void reset();

    std::int64_t int64(int column) const;
    std::string text(int column) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
  public:
    // Opens (creating when asked) the database file; throws SqliteError.
    SqliteDb(const std::string& path, bool create);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void exec(std::string_view sql);
    // The first column of the first row, by a statement kept in the connection's cache.
    std::int64_t scalar(std::string_view sql);
    // The connection's statement for `sql`, prepared at its first use and kept until the connection closes:
    // the index's statements run several times per request, and preparing one costs more than running it.
    // A user resets it when done (ReusedStmt does), so that no read stays open, and never uses the same
    // statement twice at once.
    SqliteStmt& prepared(std::string_view sql);
    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const { return db_; }
    // Closes the connection without touching any file by name: no checkpoint on close and the write-ahead
    // log kept, so journal files that now lie beside another file of the same name stay that file's.
    void close_leaving_files();

  private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<SqliteStmt>> stmts_; // finalized before the close
};

// A use of one of the connection's kept statements, reset when the use ends.
class ReusedStmt {
  public:
    ReusedStmt(SqliteDb& db, std::string_view sql) : stmt_(db.prepared(sql)) {}
    ~ReusedStmt() { stmt_.reset(); }
    ReusedStmt(const ReusedStmt&) = delete;
    ReusedStmt& operator=(const ReusedStmt&) = delete;
    SqliteStmt& operator*() const { return stmt_; }
    SqliteStmt* operator->() const { return &stmt_; }

  private:
    SqliteStmt& stmt_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when left without commit().
class SqliteWriteTransaction {
  public:
    explicit SqliteWriteTransaction(SqliteDb& db);
    ~SqliteWriteTransaction();
    SqliteWriteTransaction(const SqliteWriteTransaction&) = delete;
    SqliteWriteTransaction& operator=(const SqliteWriteTransaction&) = delete;
    void commit();

  private:
    SqliteDb& db_;
    bool open_ = true;
};

} // namespace dz::memory

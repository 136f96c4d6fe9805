/*
 * Wraps the SQLite C API in owners that turn each failing result code into a thrown SqliteError. A
 * SqliteDb holds the connection and a cache of SqliteStmt objects keyed by SQL text. ReusedStmt
 * borrows one of those and resets it when its scope ends, and SqliteWriteTransaction brackets
 * writes. Cached statements are finalized before either close path closes the connection.
 */
#include "memory/sqlite_db.hpp"

#include <sqlite3.h>

namespace dz::memory {

namespace {

[[noreturn]] void fail(sqlite3* db, int code, std::string_view what) {
    // With a connection the message is its latest error text; without one it is SQLite's generic
    // text for the code.
    std::string message = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    throw SqliteError(code, message);
}

} // namespace

bool SqliteError::damaged() const {
    // Extended result codes are switched on at open, so the low byte is taken to get the primary
    // code; SQLITE_CORRUPT_VTAB, for one, reduces to SQLITE_CORRUPT.
    int primary = code_ & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

SqliteStmt::SqliteStmt(sqlite3* db, std::string_view sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db, rc, "prepare");
}

SqliteStmt::~SqliteStmt() {
    sqlite3_finalize(stmt_);
}

SqliteStmt& SqliteStmt::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
    return *this;
}

SqliteStmt& SqliteStmt::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
    int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) fail(db_, rc, "bind");
    return *this;
}

bool SqliteStmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Resetting before the throw leaves the statement reusable from the cache.
    sqlite3_reset(stmt_);
    fail(db_, rc, "step");
}

void SqliteStmt::run() {
    while (step()) {
    }
    reset();
}

void SqliteStmt::reset() {
    sqlite3_reset(stmt_);
    // Bindings are cleared too, so the next user of a cached statement starts with no leftover
    // parameters.
    sqlite3_clear_bindings(stmt_);
}

std::int64_t SqliteStmt::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string SqliteStmt::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

SqliteDb::SqliteDb(const std::string& path, bool create) {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = "open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        // sqlite3_open_v2 may hand back a handle even when opening fails; it is closed here and
        // nulled before the throw.
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(rc, message);
    }
    sqlite3_extended_result_codes(db_, 1);
}

SqliteDb::~SqliteDb() {
    stmts_.clear();
    sqlite3_close(db_);
}

void SqliteDb::close_leaving_files() {
    if (!db_) return;
    int keep = 1;
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    stmts_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
}

void SqliteDb::exec(std::string_view sql) {
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc, "exec");
}

std::int64_t SqliteDb::scalar(std::string_view sql) {
    ReusedStmt stmt(*this, sql);
    // A statement that yields no row gives 0.
    return stmt->step() ? stmt->int64(0) : 0;
}

SqliteStmt& SqliteDb::prepared(std::string_view sql) {
    std::unique_ptr<SqliteStmt>& slot = stmts_[std::string(sql)];
    if (!slot) slot = std::make_unique<SqliteStmt>(db_, sql);
    return *slot;
}

std::int64_t SqliteDb::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

SqliteWriteTransaction::SqliteWriteTransaction(SqliteDb& db) : db_(db) {
    // IMMEDIATE takes the write lock at BEGIN, so a busy database fails here rather than midway
    // through the writes.
    db_.exec("BEGIN IMMEDIATE");
}

SqliteWriteTransaction::~SqliteWriteTransaction() {
    if (!open_) return;
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteWriteTransaction::commit() {
    // If COMMIT throws, open_ stays true and the destructor rolls back.
    db_.exec("COMMIT");
    open_ = false;
}

} // namespace dz::memory

/*
 * Wraps SQLite handles so that statements, connections and transactions release themselves on
 * scope exit, and every failing call ends in SqliteConnection::Fail, which throws. A statement
 * keeps a reference to its connection both for the raw handle and for error reporting. A
 * transaction executes BEGIN IMMEDIATE when constructed and ROLLBACK when destroyed unless Commit
 * has succeeded.
 */
#include "platform/configstore/sqliteConnection.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace VarnConfigStore {

void SqliteStatement::Finalizer::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

SqliteStatement::SqliteStatement(SqliteConnection& connection, std::string_view sql)
    : connection(connection) {
    sqlite3_stmt* prepared = nullptr;
    // The length is passed explicitly, so sql need not be null-terminated; with no tail pointer,
    // only the first statement in sql is prepared.
    int rc = sqlite3_prepare_v2(connection.db.get(), sql.data(), static_cast<int>(sql.size()),
                                &prepared, nullptr);
    // Ownership is taken before the check, so whatever handle was produced is finalized when Fail
    // throws.
    statement.reset(prepared);
    if (rc != SQLITE_OK)
        connection.Fail("cannot prepare statement");
}

void SqliteStatement::BindText(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before Step runs.
    if (sqlite3_bind_text(statement.get(), index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        connection.Fail("cannot bind a statement parameter");
    }
}

bool SqliteStatement::Step() {
    int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Any other code, such as SQLITE_BUSY after the busy timeout expires, throws; because Fail is
    // noreturn, no return statement is needed here.
    connection.Fail("statement failed");
}

std::string SqliteStatement::ColumnText(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), column));
    if (text == nullptr)
        return {};
    // The byte count keeps embedded zero bytes; it is read after sqlite3_column_text, which fixes
    // the text's encoding.
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement.get(), column)));
}

void SqliteConnection::Closer::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

SqliteConnection::SqliteConnection(std::string path, int busyTimeoutMs) : path(std::move(path)) {
    sqlite3* handle = nullptr;
    // SQLite hands back a handle even when opening fails; it carries the error message.
    int rc = sqlite3_open_v2(this->path.c_str(), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    db.reset(handle);
    // A null handle means SQLite could not allocate one, so there is no message for Fail to read.
    if (db == nullptr)
        throw std::runtime_error("configuration store " + this->path + ": out of memory");
    if (rc != SQLITE_OK)
        Fail("cannot open");
    // Extended codes let Fail check I/O subtypes; its mask of 0xff recovers the primary code.
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, busyTimeoutMs);
}

// Stepping until done lets statements that return rows still run to completion.
void SqliteConnection::Execute(const char* sql) {
    SqliteStatement statement(*this, sql);
    while (statement.Step()) {
    }
}

int SqliteConnection::Changes() const {
    return sqlite3_changes(db.get());
}

void SqliteConnection::Fail(std::string_view step) const {
    std::string message = "configuration store " + path + ": ";
    message += step;
    message += ": ";
    message += sqlite3_errmsg(db.get());
    // SQLite says only that a file could not be opened or read; the system's error says why
    // (a directory, a full descriptor table, no permission).
    int primary = sqlite3_extended_errcode(db.get()) & 0xff;
    int systemError = sqlite3_system_errno(db.get());
    if (systemError != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
        message += " (";
        message += std::strerror(systemError);
        message += ")";
    }
    throw std::runtime_error(message);
}

SqliteTransaction::SqliteTransaction(SqliteConnection& connection) : connection(connection) {
    connection.Execute("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
    if (committed)
        return;
    try {
        connection.Execute("ROLLBACK");
    } catch (const std::runtime_error&) {
        // SQLite has already rolled back when the failing statement ended the transaction.
    }
}

void SqliteTransaction::Commit() {
    connection.Execute("COMMIT");
    // committed is set only after COMMIT succeeds, so a failed commit still leads the destructor
    // to attempt a rollback.
    committed = true;
}

}  // namespace VarnConfigStore

// Thin RAII layer over the SQLite C API for the configuration store. Every failure throws
// std::runtime_error naming the database file, the step that failed and SQLite's own message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace VarnConfigStore {

class SqliteConnection;

class SqliteStatement {
  public:
    SqliteStatement(SqliteConnection& connection, std::string_view sql);

    void BindText(int index, std::string_view text);
    // True when a row is available, false when the statement has finished.
    bool Step();
    std::string ColumnText(int column) const;

  private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };

    SqliteConnection& connection;
    std::unique_ptr<sqlite3_stmt, Finalizer> statement;
};

class SqliteConnection {
  public:
    // Opens or creates the database file; waits up to busyTimeoutMs for another connection's
    // lock before a statement fails with "database is locked".
    SqliteConnection(std::string path, int busyTimeoutMs);

    void Execute(const char* sql);
    // Number of rows changed by the last finished statement.
    int Changes() const;
    const std::string& Path() const { return path; }

    [[noreturn]] void Fail(std::string_view step) const;

  private:
    friend class SqliteStatement;

    struct Closer {
        void operator()(sqlite3* db) const;
    };

    std::string path;
    std::unique_ptr<sqlite3, Closer> db;
};

// An immediate (write-locking) transaction that rolls back unless committed.
class SqliteTransaction {
  public:
    explicit SqliteTransaction(SqliteConnection& connection);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    void Commit();

  private:
    SqliteConnection& connection;
    bool committed = false;
};

}  // namespace VarnConfigStore

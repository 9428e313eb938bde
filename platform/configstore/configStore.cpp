/*
 * Keeps JSON object documents in a SQLite file, one row per key in the current_objects table. Open
 * creates the parent directories, opens a connection with a busy timeout, requires write-ahead
 * logging and creates the table when absent; a runtime_error at any step becomes an error string
 * and a null store. The object methods take the store's mutex, turn the id into a key with ToKey
 * and read, upsert or delete that row; UpdateCurrentObject reads, edits and writes inside one
 * transaction. Documents that are not JSON objects are refused both when read and when written.
 */
#include "platform/configstore/configStore.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/configstore/sqliteConnection.h"
#include "platform/util/util.h"

namespace VarnConfigStore {

// The only namespace that GetStore accepts.
const std::string sGlobalNamespace = "global";

namespace {

constexpr char kDefaultDatabasePath[] = "/var/lib/corvane/configstore/store.db";

// Long enough to outlast any writer of this store, whose transactions are a single small row.
constexpr int kBusyTimeoutMs = 10000;

void CreateParentDirectories(const std::string& databasePath) {
    std::filesystem::path parent = std::filesystem::path(databasePath).parent_path();
    // A bare file name has no parent, so nothing needs creating.
    if (parent.empty())
        return;
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
        throw std::runtime_error("configuration store " + databasePath +
                                 ": cannot create directory " + parent.string() + ": " +
                                 error.message());
    }
}

void EnableWriteAheadLog(SqliteConnection& connection) {
    SqliteStatement statement(connection, "PRAGMA journal_mode=WAL");
    std::string mode = statement.Step() ? statement.ColumnText(0) : std::string();
    if (mode != "wal") {
        throw std::runtime_error("configuration store " + connection.Path() +
                                 ": write-ahead logging unavailable (journal mode \"" + mode +
                                 "\")");
    }
}

void CreateSchema(SqliteConnection& connection) {
    // IF NOT EXISTS lets an existing store be opened with its rows kept.
    connection.Execute(
        "CREATE TABLE IF NOT EXISTS current_objects ("
        " object_key TEXT PRIMARY KEY NOT NULL,"
        " document TEXT NOT NULL)");
}

std::string Describe(const std::string& key) {
    return "object \"" + key + "\"";
}

}  // namespace

std::string DefaultDatabasePath() {
    return Util_HostPath(kDefaultDatabasePath);
}

std::shared_ptr<ConfigStore> ConfigStore::GetStore(const std::string& ns) {
    std::string ignored;
    return GetStore(ns, ignored);
}

std::shared_ptr<ConfigStore> ConfigStore::GetStore(const std::string& ns, std::string& error) {
    // Any other namespace gives null and a message without touching a file.
    if (ns != sGlobalNamespace) {
        error = "unknown namespace " + ns;
        return nullptr;
    }
    return Open(DefaultDatabasePath(), error);
}

std::shared_ptr<ConfigStore> ConfigStore::Open(const std::string& databasePath) {
    std::string ignored;
    return Open(databasePath, ignored);
}

std::shared_ptr<ConfigStore> ConfigStore::Open(const std::string& databasePath,
                                               std::string& error) {
    // Only std::runtime_error is turned into an error string; other exceptions propagate to the
    // caller.
    try {
        CreateParentDirectories(databasePath);
        auto connection = std::make_unique<SqliteConnection>(databasePath, kBusyTimeoutMs);
        EnableWriteAheadLog(*connection);
        CreateSchema(*connection);
        return std::shared_ptr<ConfigStore>(new ConfigStore(std::move(connection)));
    } catch (const std::runtime_error& e) {
        error = e.what();
        return nullptr;
    }
}

ConfigStore::ConfigStore(std::unique_ptr<SqliteConnection> connection)
    : connection(std::move(connection)) {}

ConfigStore::~ConfigStore() = default;

const std::string& ConfigStore::Path() const {
    return connection->Path();
}

std::optional<nlohmann::json> ConfigStore::ReadDocument(const std::string& key) {
    SqliteStatement select(*connection,
                           "SELECT document FROM current_objects WHERE object_key = ?1");
    select.BindText(1, key);
    // A missing key gives an empty optional, not an error.
    if (!select.Step())
        return std::nullopt;
    // Without exceptions, text that does not parse comes back as a discarded value, which
    // is_object refuses, so corrupt text and non-object JSON raise the same error.
    nlohmann::json document = nlohmann::json::parse(select.ColumnText(0), nullptr, false);
    if (!document.is_object()) {
        throw std::runtime_error("configuration store " + Path() + ": stored " + Describe(key) +
                                 " is not a JSON object");
    }
    return document;
}

void ConfigStore::WriteDocument(const std::string& key, const nlohmann::json& document) {
    if (!document.is_object()) {
        throw std::runtime_error("configuration store " + Path() + ": cannot store " +
                                 Describe(key) + ": the document is not a JSON object");
    }
    std::string text;
    try {
        // dump can throw, for example on a string that is not valid UTF-8; that is rethrown as a
        // runtime_error naming the store and key.
        text = document.dump();
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("configuration store " + Path() + ": cannot store " +
                                 Describe(key) + ": " + e.what());
    }
    // Inserts a new key or replaces the document of an existing one in a single statement.
    SqliteStatement upsert(*connection,
                           "INSERT INTO current_objects (object_key, document) VALUES (?1, ?2)"
                           " ON CONFLICT (object_key) DO UPDATE SET document = excluded.document");
    upsert.BindText(1, key);
    upsert.BindText(2, text);
    upsert.Step();
}

std::shared_ptr<ConfigStoreObject> ConfigStore::GetCurrentObject(const ConfigStoreObjectId& id) {
    // The mutex serializes this store's use of its single connection; other processes on the same
    // file are left to SQLite's locking and the busy timeout.
    std::lock_guard lock(mutex);
    std::optional<nlohmann::json> document = ReadDocument(id.ToKey());
    if (!document)
        return nullptr;
    return std::make_shared<ConfigStoreObject>(id, std::move(*document));
}

void ConfigStore::PutCurrentObject(const ConfigStoreObjectId& id, const nlohmann::json& document) {
    std::lock_guard lock(mutex);
    WriteDocument(id.ToKey(), document);
}

bool ConfigStore::DeleteCurrentObject(const ConfigStoreObjectId& id) {
    std::lock_guard lock(mutex);
    SqliteStatement remove(*connection, "DELETE FROM current_objects WHERE object_key = ?1");
    remove.BindText(1, id.ToKey());
    remove.Step();
    // Read while the lock is still held, so no other call on this store can run a statement in
    // between.
    return connection->Changes() > 0;
}

void ConfigStore::UpdateCurrentObject(const ConfigStoreObjectId& id,
                                      const std::function<void(nlohmann::json&)>& edit) {
    std::lock_guard lock(mutex);
    const std::string key = id.ToKey();
    // The transaction spans the read and the write, so the edit is applied to the version it
    // replaces.
    SqliteTransaction transaction(*connection);
    // A missing key starts from an empty object, so an update also creates the row.
    nlohmann::json document = ReadDocument(key).value_or(nlohmann::json::object());
    edit(document);
    WriteDocument(key, document);
    // Reached only when the edit and the write both returned without throwing.
    transaction.Commit();
}

}  // namespace VarnConfigStore

// The host configuration store: JSON documents keyed by their identifier, kept in one SQLite
// database in WAL mode so that the service can read while the command-line tool writes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/configstore/objectId.h"
#include "platform/configstore/storeObject.h"

namespace VarnConfigStore {

// The host's single namespace; GetStore knows no other.
extern const std::string sGlobalNamespace;

// The database GetStore opens, under $TESSAD_ROOT when that is set.
std::string DefaultDatabasePath();

class SqliteConnection;

// Each call is atomic; one store may be shared between threads. Every call other than the
// factories throws std::runtime_error, carrying SQLite's message, when the database fails.
class ConfigStore {
  public:
    // nullptr when the namespace is unknown or the database cannot be opened.
    static std::shared_ptr<ConfigStore> GetStore(const std::string& ns);
    // As above; on failure `error` tells why.
    static std::shared_ptr<ConfigStore> GetStore(const std::string& ns, std::string& error);
    // Creates the missing parent directories and an empty database. nullptr when the file
    // cannot be opened or is not a usable database.
    static std::shared_ptr<ConfigStore> Open(const std::string& databasePath);
    // As above; on failure `error` tells why.
    static std::shared_ptr<ConfigStore> Open(const std::string& databasePath, std::string& error);

    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // nullptr when no current object is stored under the identifier.
    std::shared_ptr<ConfigStoreObject> GetCurrentObject(const ConfigStoreObjectId& id);
    // Replaces the current object; the document must be a JSON object.
    void PutCurrentObject(const ConfigStoreObjectId& id, const nlohmann::json& document);
    // False when there was no current object.
    bool DeleteCurrentObject(const ConfigStoreObjectId& id);
    // Read-modify-write under the database's write lock, so that concurrent editors do not
    // lose each other's changes. `edit` receives the current document, or an empty JSON object
    // when there is none; when it throws, nothing is written.
    void UpdateCurrentObject(const ConfigStoreObjectId& id,
                             const std::function<void(nlohmann::json& document)>& edit);

    const std::string& Path() const;

  private:
    explicit ConfigStore(std::unique_ptr<SqliteConnection> connection);

    std::optional<nlohmann::json> ReadDocument(const std::string& key);
    void WriteDocument(const std::string& key, const nlohmann::json& document);

    std::mutex mutex;
    std::unique_ptr<SqliteConnection> connection;
};

}  // namespace VarnConfigStore

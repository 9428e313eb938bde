/*
 * Tests ConfigStore against a real SQLite file inside a fresh temporary directory for each test.
 * The tests cover JSON objects read back through the file, whole replacement and deletion,
 * reopening, WAL mode, sharing the file with a second writer, paths that cannot be opened, the
 * default path under TESSAD_ROOT, edits in place, and failed writes that must leave the stored
 * document unchanged. RawConnection stands in for another process by issuing SQL directly on the
 * same file.
 */
#include "platform/configstore/configStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using VarnConfigStore::ConfigStore;
using VarnConfigStore::ConfigStoreObjectId;
using VarnConfigStore::FilterSpecObject;
using VarnConfigStore::kEmptyString;
using VarnConfigStore::SubObjectId;

// The last test shows this id is stored under the key 'tessary/system/varn'.
const ConfigStoreObjectId kTessaryId("tessary", "system", "varn");

// This document holds both a nested object and an array of objects, so both sub-object lookup and
// instance lookup are exercised. The second repository has no type.
const json kServiceObject = json::parse(R"({
    "service": {"cache_size": 123},
    "repositories": [{"url": "ds:///x", "type": "SHARED_DATASTORE"}, {"url": "/data/repo/"}]})");

// A second, raw connection to the same file, as another process would hold it.
class RawConnection {
  public:
    explicit RawConnection(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    }
    ~RawConnection() { sqlite3_close(db); }

    // Returns the first column of the first row, or an empty string when the statement yields no
    // row.
    std::string QueryText(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        std::string text;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        return text;
    }
    void Execute(const char* sql) {
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db);
    }

  private:
    sqlite3* db = nullptr;
};

class ConfigStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "configstore.XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why the string's own writable buffer is
        // passed.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Both intermediate directories are missing, so Open has to create them.
        dbPath = dir / "nested" / "dirs" / "store.db";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::shared_ptr<ConfigStore> OpenStore() {
        std::string error;
        auto store = ConfigStore::Open(dbPath, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    fs::path dir;
    fs::path dbPath;
};

TEST_F(ConfigStoreTest, ServiceObjectRoundTripsThroughTheDatabase) {
    // The write and the read use two separate calls to Open, so the object has to come back
    // through the database file.
    OpenStore()->PutCurrentObject(kTessaryId, kServiceObject);

    auto object = OpenStore()->GetCurrentObject(kTessaryId);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->Json(), kServiceObject);
    EXPECT_EQ(object->Id(), kTessaryId);

    auto service = object->GetSubObject(SubObjectId("service", ""));
    ASSERT_NE(service, nullptr);
    int64_t cacheSize = 0;
    EXPECT_TRUE(service->GetValue("cache_size", cacheSize));
    EXPECT_EQ(cacheSize, 123);

    auto repositories = object->GetSubObjectInstances(std::make_shared<FilterSpecObject>(
        ConfigStoreObjectId("repositories", kEmptyString, kEmptyString, "")));
    ASSERT_EQ(repositories.size(), 2u);
    std::string url;
    std::string type;
    EXPECT_TRUE(repositories[0]->GetValue("url", url));
    EXPECT_TRUE(repositories[0]->GetValue("type", type));
    // Concatenating the two values checks both fields of the first instance in one comparison.
    EXPECT_EQ(url + " " + type, "ds:///x SHARED_DATASTORE");
    EXPECT_TRUE(repositories[1]->GetValue("url", url));
    EXPECT_EQ(url, "/data/repo/");
}

TEST_F(ConfigStoreTest, ObjectsAreKeptApartAndReplacedWhole) {
    auto store = OpenStore();
    const ConfigStoreObjectId otherId("tessary", "system", "other");
    EXPECT_EQ(store->GetCurrentObject(kTessaryId), nullptr);

    store->PutCurrentObject(kTessaryId, kServiceObject);
    store->PutCurrentObject(otherId, json{{"a", 1}});
    // This third put replaces the whole document: "repositories" is gone afterwards rather than
    // merged in.
    store->PutCurrentObject(kTessaryId, json{{"service", {{"cache_size", 5}}}});

    EXPECT_EQ(store->GetCurrentObject(kTessaryId)->Json(),
              json::parse(R"({"service":{"cache_size":5}})"));
    EXPECT_EQ(store->GetCurrentObject(otherId)->Json(), json::parse(R"({"a":1})"));

    // Delete reports true only when it removed something, so the second call returns false.
    EXPECT_TRUE(store->DeleteCurrentObject(kTessaryId));
    EXPECT_FALSE(store->DeleteCurrentObject(kTessaryId));
    EXPECT_EQ(store->GetCurrentObject(kTessaryId), nullptr);
    EXPECT_NE(store->GetCurrentObject(otherId), nullptr);
}

TEST_F(ConfigStoreTest, ReopeningKeepsTheContent) {
    auto first = OpenStore();
    first->PutCurrentObject(kTessaryId, kServiceObject);
    auto second = OpenStore();
    auto third = OpenStore();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->GetCurrentObject(kTessaryId)->Json(), kServiceObject);
    second->PutCurrentObject(kTessaryId, json::object());
    // A write through the second store is seen by the first, so reads always go to the database.
    EXPECT_EQ(first->GetCurrentObject(kTessaryId)->Json(), json::object());
}

TEST_F(ConfigStoreTest, DatabaseIsInWriteAheadLogMode) {
    OpenStore();
    // The journal mode is recorded in the file itself, so a separate connection reports "wal".
    EXPECT_EQ(RawConnection(dbPath).QueryText("PRAGMA journal_mode"), "wal");
}

// The service reads while tessactl writes: a reader is not blocked by an open write
// transaction, and a writer waits for the other writer instead of failing at once.
TEST_F(ConfigStoreTest, WorksAlongsideAnotherWriter) {
    auto store = OpenStore();
    store->PutCurrentObject(kTessaryId, kServiceObject);

    RawConnection other(dbPath);
    // BEGIN IMMEDIATE takes the write lock at once. The uncommitted delete stays invisible to the
    // store, which still reads the committed object.
    other.Execute("BEGIN IMMEDIATE");
    other.Execute("DELETE FROM current_objects");
    auto object = store->GetCurrentObject(kTessaryId);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->Json(), kServiceObject);

    // The rollback releases the lock after 200 ms. The put below starts while the lock is held and
    // must wait for that release instead of throwing.
    std::thread rollback([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.Execute("ROLLBACK");
    });
    EXPECT_NO_THROW(store->PutCurrentObject(kTessaryId, json{{"after", true}}));
    rollback.join();
    EXPECT_EQ(store->GetCurrentObject(kTessaryId)->Json(), json::parse(R"({"after":true})"));
}

TEST_F(ConfigStoreTest, UnusablePathsYieldNoStore) {
    fs::create_directories(dir / "aDirectory");
    // 8192 bytes of 'x' occupy the place of the SQLite header, so opening reports "not a
    // database".
    std::ofstream(dir / "garbage.db") << std::string(8192, 'x');
    std::ofstream(dir / "aFile") << "x";
    struct Case {
        fs::path path;
        const char* reason;
    };
    const Case cases[] = {
        {dir / "aDirectory", "unable to open database file (Is a directory)"},
        {dir / "garbage.db", "not a database"},
        {dir / "aFile" / "store.db", "cannot create directory"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(ConfigStore::Open(c.path, error), nullptr) << c.path;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(c.path.string()), std::string::npos) << error;
        // The overload without an error string must also refuse each of these paths.
        EXPECT_EQ(ConfigStore::Open(c.path), nullptr) << c.path;
    }
}

TEST_F(ConfigStoreTest, GetStoreOpensTheDefaultDatabaseUnderTheRoot) {
    // TESSAD_ROOT is saved here and restored at the end, so the rest of the process sees its
    // earlier value.
    const char* previous = getenv("TESSAD_ROOT");
    std::string saved = previous != nullptr ? previous : "";
    setenv("TESSAD_ROOT", dir.c_str(), 1);

    EXPECT_EQ(VarnConfigStore::DefaultDatabasePath(),
              dir.string() + "/var/lib/corvane/configstore/store.db");
    auto store = ConfigStore::GetStore(VarnConfigStore::sGlobalNamespace);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(fs::is_regular_file(dir / "var/lib/corvane/configstore/store.db"));
    // Only the global namespace yields a store.
    EXPECT_EQ(ConfigStore::GetStore("another namespace"), nullptr);

    if (previous != nullptr) {
        setenv("TESSAD_ROOT", saved.c_str(), 1);
    } else {
        unsetenv("TESSAD_ROOT");
    }
}

TEST_F(ConfigStoreTest, UpdateEditsTheCurrentDocument) {
    auto store = OpenStore();
    store->UpdateCurrentObject(kTessaryId, [](json& document) {
        // A missing object reaches the edit as an empty JSON object.
        EXPECT_EQ(document, json::object());
        document["service"]["cache_size"] = 1;
    });
    store->UpdateCurrentObject(kTessaryId, [](json& document) {
        // The second edit reads the value the first one committed, so 1 + 1 gives 2.
        document["service"]["cache_size"] = document["service"]["cache_size"].get<int>() + 1;
    });
    EXPECT_EQ(store->GetCurrentObject(kTessaryId)->Json(),
              json::parse(R"({"service":{"cache_size":2}})"));
}

TEST_F(ConfigStoreTest, FailedWritesLeaveTheObjectAlone) {
    auto store = OpenStore();
    store->PutCurrentObject(kTessaryId, kServiceObject);

    // A top-level array is refused, and so is the lone byte 0xff, which is not valid UTF-8.
    EXPECT_THROW(store->PutCurrentObject(kTessaryId, json::array()), std::runtime_error);
    EXPECT_THROW(store->PutCurrentObject(kTessaryId, json{{"url", "\xff"}}), std::runtime_error);
    // An edit that throws after clearing the document must not store the cleared copy.
    EXPECT_THROW(store->UpdateCurrentObject(kTessaryId,
                                            [](json& document) {
                                                document.clear();
                                                throw std::runtime_error("edit refused");
                                            }),
                 std::runtime_error);
    // An edit that turns the document into a number is refused.
    EXPECT_THROW(store->UpdateCurrentObject(kTessaryId, [](json& document) { document = 5; }),
                 std::runtime_error);

    EXPECT_EQ(store->GetCurrentObject(kTessaryId)->Json(), kServiceObject);
    // The failed edits left no transaction open behind them.
    EXPECT_NO_THROW(store->PutCurrentObject(kTessaryId, json::object()));
}

TEST_F(ConfigStoreTest, AStoredDocumentThatIsNotAnObjectIsReported) {
    OpenStore();
    // This row is inserted without going through ConfigStore, and its text is not valid JSON.
    RawConnection(dbPath).Execute(
        "INSERT INTO current_objects VALUES ('tessary/system/varn', '{not json')");
    auto store = OpenStore();
    try {
        store->GetCurrentObject(kTessaryId);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        // The error message has to name the object's key so the broken row can be found.
        EXPECT_NE(std::string(e.what()).find("tessary/system/varn"), std::string::npos) << e.what();
    }
}

}  // namespace

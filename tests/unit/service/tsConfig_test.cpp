/*
 * Checks how TsConfig combines an XML configuration file with a JSON configuration-store object:
 * repositories come from the store, scalar settings from the file, and the cache size from either.
 * Each test writes its files under its own temporary directory and loads them through the Xml and
 * Store helpers. It then inspects the fields of one TsConfig that persists between Load calls
 * within a test, which the reload case relies on. Init is checked with a missing, a valid and a
 * malformed file.
 */
#include "service/tsConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/plinth/exception.h"

namespace Tessary {
namespace {

namespace fs = std::filesystem;
using VarnConfigStore::ConfigStoreObject;
using VarnConfigStore::ConfigStoreObjectId;

class TsConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The directory name carries the process id and the test name so that runs and tests get
        // separate directories, and leftovers from an earlier run are removed first.
        directory = fs::temp_directory_path() /
                    ("tsconfig-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory / "repo");
        fs::create_directories(directory / "other");
        // plain-file is a regular file, used where a repository URL must name a directory.
        std::ofstream(directory / "plain-file") << "x";
    }
    void TearDown() override { fs::remove_all(directory); }

    Plinth::Ref<Plinth::Service::Config> Xml(const std::string& body) {
        fs::path path = directory / "config.xml";
        // The body is wrapped in a config element, so an empty body still gives a valid document.
        std::ofstream(path) << "<config>" << body << "</config>";
        Plinth::Ref<Plinth::Service::Config> config;
        Plinth::Service::CreateXmlFileConfig(path, -1, 0, config);
        config->Load();
        return config;
    }

    static std::shared_ptr<ConfigStoreObject> Store(const nlohmann::json& document) {
        return std::make_shared<ConfigStoreObject>(ConfigStoreObjectId("tessary", "system", "varn"),
                                                   document);
    }

    // Without a type, the JSON object carries only the url key.
    nlohmann::json Repo(const std::string& url, const char* type = nullptr) {
        nlohmann::json repo = {{"url", url}};
        if (type != nullptr)
            repo["type"] = type;
        return repo;
    }

    // The path need not exist; missing is used for a repository that must fail.
    std::string Dir(const char* name) { return (directory / name).string(); }

    fs::path directory;
    TsConfig config;
};

TEST_F(TsConfigTest, EmptyFileAndOneStoreRepositoryGiveTheDefaults) {
    ASSERT_TRUE(
        config.Load(Xml(""), Store({{"repositories", {Repo("ds://", "SHARED_DATASTORE")}}})));
    ASSERT_EQ(config.repositories.size(), 1u);
    EXPECT_EQ(config.repositories[0].root, "/");
    EXPECT_EQ(config.repositories[0].type, RepositoryType::kSharedDatastore);
    // 536870912 bytes is 512 times 1048576, the default cache size.
    EXPECT_EQ(config.cacheSize, 536870912);
    EXPECT_EQ(config.udsPath, "/var/run/tessad.sock");
    EXPECT_EQ(config.statusPath, "");
    EXPECT_EQ(config.metadataFile, "metadata.json");
    EXPECT_EQ(config.requestCount, 5);
    EXPECT_EQ(config.delayType, BackoffDelayType::kRandom);
}

TEST_F(TsConfigTest, RepositoriesComeOnlyFromTheStore) {
    auto xml = Xml("<repositories><r1><url>" + Dir("repo") + "</url></r1></repositories>");
    // Repositories in the XML file are ignored; without a store object, or with one that lacks
    // repositories, Load fails.
    EXPECT_FALSE(config.Load(xml, nullptr)) << "no store object: nothing to serve";
    EXPECT_TRUE(config.repositories.empty());
    EXPECT_FALSE(config.Load(xml, Store({{"service", {{"cache_size", 1}}}})));
}

TEST_F(TsConfigTest, OnlyTheFirstOfSeveralRepositoriesIsKept) {
    auto store = Store({{"repositories", {Repo(Dir("repo")), Repo("ds://" + Dir("other"))}}});
    ASSERT_TRUE(config.Load(Xml(""), store));
    ASSERT_EQ(config.repositories.size(), 1u);
    EXPECT_EQ(config.repositories[0].url, Dir("repo"));
    // The root is the URL's directory with a trailing slash added.
    EXPECT_EQ(config.repositories[0].root, Dir("repo") + "/");
}

TEST_F(TsConfigTest, BadRepositoriesAreSkipped) {
    struct Case {
        std::string url;
        const char* type;
    } bad[] = {
        {Dir("repo"), "shared_datastore"},           // type text is case-sensitive
        {Dir("repo"), "CONTENT_LIBRARY_PUBLISHED"},  // recognised, not served
        {"relative/path", nullptr},
        {"DS://" + Dir("repo"), nullptr},
        {"", nullptr},
        {Dir("plain-file"), nullptr},
        {Dir("missing"), nullptr},
    };
    for (const Case& c : bad) {
        EXPECT_FALSE(config.Load(Xml(""), Store({{"repositories", {Repo(c.url, c.type)}}})))
            << c.url << " " << (c.type ? c.type : "");
    }
    auto mixed = Store({{"repositories", {Repo("relative"), Repo(Dir("other"))}}});
    ASSERT_TRUE(config.Load(Xml(""), mixed));
    // The unusable first entry is skipped, so the second becomes the one kept.
    EXPECT_EQ(config.repositories[0].url, Dir("other"));
}

// Older tooling stored "ds://" + the path without its leading '/': the same directory, taken
// relative to '/' whatever the working directory.
TEST_F(TsConfigTest, DatastoreUrlWithoutTheRootSlashIsTakenRelativeToTheRoot) {
    std::string url = "ds://" + Dir("repo").substr(1);
    ASSERT_TRUE(config.Load(Xml(""), Store({{"repositories", {Repo(url)}}})));
    // The url is kept as written; only the root is rebuilt as / plus the path plus a trailing
    // slash.
    EXPECT_EQ(config.repositories[0].url, url);
    EXPECT_EQ(config.repositories[0].root, Dir("repo") + "/");
    EXPECT_FALSE(config.Load(Xml(""), Store({{"repositories", {Repo("ds://no/such/dir")}}})));
}

TEST_F(TsConfigTest, CacheSizeFromFileThenStore) {
    auto repos = nlohmann::json::array({Repo(Dir("repo"))});
    auto xml = Xml("<cacheSizeMB>4096</cacheSizeMB>");
    ASSERT_TRUE(
        config.Load(xml, Store({{"repositories", repos}, {"service", {{"unrelated", 1}}}})));
    // cacheSizeMB is scaled by 1048576: 4096 gives 4294967296 bytes.
    EXPECT_EQ(config.cacheSize, 4294967296) << "a service object without a size keeps the file's";
    ASSERT_TRUE(
        config.Load(xml, Store({{"repositories", repos}, {"service", {{"cache_size", 1234}}}})));
    EXPECT_EQ(config.cacheSize, 1234) << "the store's size is in bytes, unscaled";
    ASSERT_TRUE(config.Load(xml, Store({{"repositories", repos}})));
    EXPECT_EQ(config.cacheSize, 536870912) << "no service object: the default, not the file's";
}

TEST_F(TsConfigTest, ScalarKeysAndReloadKeepsVanishedKeys) {
    auto store = Store({{"repositories", {Repo(Dir("repo"))}}});
    ASSERT_TRUE(
        config.Load(Xml("<udsPath>/tmp/x.sock</udsPath><metadataFile>m.json</metadataFile>"
                        "<statusPath>/tmp/x.status</statusPath><requestCount>9</"
                        "requestCount><queueSize>7</queueSize>"
                        "<backoff><delayType>fixed</delayType>"
                        "<retryMaxDelaySeconds>11</retryMaxDelaySeconds>"
                        "<retryMaxCount>4</retryMaxCount></backoff>"
                        "<CAFile>/ca.pem</CAFile><mdCacheTTLSeconds>60</mdCacheTTLSeconds>"),
                    store));
    EXPECT_EQ(config.udsPath, "/tmp/x.sock");
    EXPECT_EQ(config.statusPath, "/tmp/x.status");
    EXPECT_EQ(config.metadataFile, "m.json");
    EXPECT_EQ(config.requestCount, 9);
    EXPECT_EQ(config.queueSize, 7);
    EXPECT_EQ(config.delayType, BackoffDelayType::kFixed);
    EXPECT_EQ(config.retryMaxDelaySeconds, 11);
    EXPECT_EQ(config.retryMaxCount, 4);
    EXPECT_EQ(config.CAFile, "/ca.pem");
    EXPECT_EQ(config.mdCacheTTLSeconds, 60);

    // The second file sets only delayType, and its capital F does not match the recognised text.
    ASSERT_TRUE(config.Load(Xml("<backoff><delayType>Fixed</delayType></backoff>"), store));
    EXPECT_EQ(config.udsPath, "/tmp/x.sock") << "a vanished key keeps the previous value";
    EXPECT_EQ(config.delayType, BackoffDelayType::kRandom) << "unknown text falls back to random";
}

TEST_F(TsConfigTest, NonNumericValueIsAnError) {
    auto store = Store({{"repositories", {Repo(Dir("repo"))}}});
    // An unparsable number throws rather than making Load return false.
    EXPECT_THROW(config.Load(Xml("<cacheSizeMB>lots</cacheSizeMB>"), store), Plinth::Exception);
}

TEST_F(TsConfigTest, InitNeedsAnExistingFileAndAStore) {
    ::setenv("TESSAD_ROOT", directory.c_str(), 1);
    Plinth::Ref<Plinth::Service::Config> xml;
    std::shared_ptr<ConfigStoreObject> object;
    auto& logger = Plinth::Service::Logger::Root();
    EXPECT_FALSE(config.Init(logger, Dir("absent.xml"), xml, object));
    std::ofstream(directory / "ok.xml") << "<config/>";
    ASSERT_TRUE(config.Init(logger, Dir("ok.xml"), xml, object));
    // With a readable file and an empty store, Init still succeeds but leaves the store object
    // null.
    EXPECT_FALSE(object) << "an empty store has no current object";
    std::ofstream(directory / "bad.xml") << "<config>";
    // An unclosed config element makes the file malformed, and Init throws.
    EXPECT_THROW(config.Init(logger, Dir("bad.xml"), xml, object), Plinth::Exception);
    ::unsetenv("TESSAD_ROOT");
}

}  // namespace
}  // namespace Tessary

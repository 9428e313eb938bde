/*
 * Tests the XML file configuration. kDocument is loaded through CreateXmlFileConfig and Load, then
 * read through ConfigNode keys relative to the document element. Other tests cover child lists in
 * document order and GetInt failures that name the key, file and text. Load failures must name the
 * file and either the defect's position or the system's reason. XmlConfigTest writes each text to
 * config.xml in a fresh TempDir, and LoadFileFailure turns a failed load into its message.
 */
#include "platform/plinth/xmlConfig.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/plinth/exception.h"
#include "tests/unit/plinth/testSupport.h"

namespace {

using Plinth::Exception;
using Plinth::Ref;
using Plinth::Service::Config;
using Plinth::Service::ConfigNode;
using Plinth::Service::CreateXmlFileConfig;
using namespace PlinthTest;

// The spaces, newline and tab around "6" and "/var/log/x.log" test trimming. backlog, threads,
// huge and empty give GetInt a negative, a non-number, an overflow and an empty text. "+1024"
// gives it a leading plus.
constexpr char kDocument[] = R"(<?xml version="1.0"?>
<config>
  <log>
    <level>  6
    </level>
    <file>	/var/log/x.log </file>
  </log>
  <!-- a comment is not a child -->
  <listener>
    <socket>/run/a.sock</socket>
    <backlog>-12</backlog>
    <threads>many</threads>
    <huge>99999999999999999999</huge>
    <empty></empty>
  </listener>
  <cache><size>+1024</size></cache>
</config>
)";

// The message of the Exception that loading the file at `filePath` throws.
std::string LoadFileFailure(const std::string& filePath) {
    Ref<Config> config;
    CreateXmlFileConfig(filePath, -1, 0, config);
    try {
        // Only Load is inside the try, so a throw from CreateXmlFileConfig would escape and fail
        // the test instead of being returned.
        config->Load();
    } catch (const Exception& error) {
        return error.what();
    }
    // This text matches none of the expected messages, so a load that succeeds fails the caller's
    // comparison.
    return "<no exception>";
}

class XmlConfigTest : public ::testing::Test {
  protected:
    Ref<Config> LoadText(const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before it is loaded.
        std::ofstream(path) << text;
        Ref<Config> config;
        CreateXmlFileConfig(path, -1, 0, config);
        config->Load();
        return config;
    }

    // The message of the Exception that loading the text throws.
    std::string LoadFailure(const std::string& text) {
        std::ofstream(path) << text;
        return LoadFileFailure(path);
    }

    TempDir dir;
    // dir is declared first, so it already exists when path is built from it.
    std::string path = dir.Entry("config.xml");
};

TEST_F(XmlConfigTest, KeysArePathsBelowTheDocumentElementWithTrimmedText) {
    Ref<Config> config = LoadText(kDocument);
    EXPECT_EQ(config->GetFilePath(), path);
    ConfigNode root = config->GetRoot();
    ASSERT_TRUE(root.IsValid());

    std::string text;
    ASSERT_TRUE(root.GetString("log/file", text));
    EXPECT_EQ(text, "/var/log/x.log");
    ASSERT_TRUE(root.GetString("listener/empty", text));
    EXPECT_EQ(text, "");

    struct IntCase {
        const char* key;
        int64_t expected;
    };
    for (const IntCase& c :
         {IntCase{"log/level", 6}, IntCase{"listener/backlog", -12}, IntCase{"cache/size", 1024}}) {
        int64_t value = 0;
        ASSERT_TRUE(root.GetInt(c.key, value)) << c.key;
        EXPECT_EQ(value, c.expected) << c.key;
    }
}

TEST_F(XmlConfigTest, AbsentKeysReportFalseAndLeaveTheValueAlone) {
    Ref<Config> config = LoadText(kDocument);  // nodes are views into it
    ConfigNode root = config->GetRoot();
    for (const char* key : {"missing", "log/missing", "missing/level", "log/level/deeper", "",
                            "log/", "config/log/level"}) {
        std::string text = "untouched";
        int64_t value = 77;
        EXPECT_FALSE(root.GetString(key, text)) << key;
        EXPECT_FALSE(root.GetInt(key, value)) << key;
        EXPECT_EQ(text, "untouched") << key;
        EXPECT_EQ(value, 77) << key;
    }
}

TEST_F(XmlConfigTest, GetIntThrowsNamingTheKeyTheFileAndTheText) {
    Ref<Config> config = LoadText(kDocument);
    ConfigNode root = config->GetRoot();
    int64_t value = 0;
    struct Case {
        const char* key;
        const char* text;
    };
    for (const Case& c :
         {Case{"listener/threads", "many"}, Case{"listener/huge", "99999999999999999999"},
          Case{"listener/empty", ""}, Case{"listener/socket", "/run/a.sock"}}) {
        try {
            root.GetInt(c.key, value);
            // Reached only if GetInt returned without throwing.
            ADD_FAILURE() << c.key << " was taken for a number";
        } catch (const Exception& error) {
            EXPECT_EQ(std::string(error.what()), "Configuration key \"" + std::string(c.key) +
                                                     "\" in " + path +
                                                     " is not a whole number: \"" + c.text + "\"");
        }
    }
}

TEST_F(XmlConfigTest, ChildrenAreListedInDocumentOrderAndAnswerRelativeKeys) {
    Ref<Config> config = LoadText(kDocument);
    ConfigNode root = config->GetRoot();
    // The XML comment is not listed as a child.
    EXPECT_EQ(root.ListChildren(), (std::vector<std::string>{"log", "listener", "cache"}));

    ConfigNode listener = root.GetChild("listener");
    ASSERT_TRUE(listener.IsValid());
    EXPECT_EQ(listener.ListChildren(),
              (std::vector<std::string>{"socket", "backlog", "threads", "huge", "empty"}));
    std::string socket;
    ASSERT_TRUE(listener.GetString("socket", socket));
    EXPECT_EQ(socket, "/run/a.sock");
    EXPECT_TRUE(listener.GetChild("socket").ListChildren().empty());

    // A missing child gives an invalid node that still answers ListChildren and GetString, with
    // empty and false.
    ConfigNode absent = root.GetChild("log/absent");
    EXPECT_FALSE(absent.IsValid());
    EXPECT_TRUE(absent.ListChildren().empty());
    EXPECT_FALSE(absent.GetString("anything", socket));
}

TEST_F(XmlConfigTest, MalformedFilesThrowNamingTheFile) {
    struct Case {
        const char* name;
        const char* text;
    };
    for (const Case& c :
         {Case{"unclosed", "<config><log></config>"}, Case{"not xml", "log.level = 6"},
          Case{"empty", ""}, Case{"two roots", "<a/><b/>"}}) {
        std::string failure = LoadFailure(c.text);
        EXPECT_NE(failure.find("Cannot read configuration file " + path), std::string::npos)
            << c.name << ": " << failure;
    }
}

// The defect's place is told as an editor shows it, not as a byte offset.
TEST_F(XmlConfigTest, MalformedFilesNameTheLineAndColumnOfTheDefect) {
    std::string failure = LoadFailure("<config>\n  <log>\n  </config>\n");
    EXPECT_NE(failure.find("at line 3, column "), std::string::npos) << failure;
    EXPECT_EQ(failure.find("offset"), std::string::npos) << failure;
}

// An operator must see why the file could not be read, not a guess that it is missing.
TEST_F(XmlConfigTest, FilesThatCannotBeOpenedThrowTheSystemsReason) {
    std::filesystem::create_directory(dir.Entry("directory.xml"));
    // The link points at itself, so opening it fails with ELOOP.
    std::filesystem::create_symlink("loop.xml", dir.Entry("loop.xml"));
    struct Case {
        std::string file;
        const char* reason;
    };
    for (const Case& c : {Case{dir.Entry("absent.xml"), "No such file or directory"},
                          Case{dir.Entry("directory.xml"), "Is a directory"},
                          Case{dir.Entry("loop.xml"), "Too many levels of symbolic links"}}) {
        EXPECT_EQ(LoadFileFailure(c.file),
                  "Cannot read configuration file " + c.file + ": " + c.reason);
    }
}

// Writes the failure of loading `filePath` with no descriptor left to open it, and exits. A
// failing load of a missing file goes first because the undefined-behaviour sanitizer needs
// descriptors of its own to check each object type the first time it meets it.
[[noreturn]] void ReportLoadWithFullDescriptorTable(const std::string& filePath) {
    LoadFileFailure(filePath + ".absent");
    rlimit none{};
    // A zero limit means no new descriptor can be opened, so the load fails with EMFILE.
    setrlimit(RLIMIT_NOFILE, &none);
    std::fputs(LoadFileFailure(filePath).c_str(), stderr);
    // stderr is unbuffered, so the message is already written when _Exit skips exit handlers.
    std::_Exit(0);  // nothing else may run without descriptors
}

TEST_F(XmlConfigTest, FullDescriptorTableIsReportedAsSuch) {
    // The threadsafe style re-executes the test binary for the child instead of only forking,
    // since other tests in this binary start pool threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The file holds a valid document, so opening it is the only step that can fail.
    std::ofstream(path) << kDocument;
    // Exit code 0 comes from _Exit, and the pattern is matched against the child's stderr.
    EXPECT_EXIT(ReportLoadWithFullDescriptorTable(path), testing::ExitedWithCode(0),
                "Cannot read configuration file .*: Too many open files");
}

}  // namespace

/*
 * Tests File, the object the system factory makes for a path, on a real TempDir: existence and
 * directory queries, CreateDirectory, opening with access and flags, reading, writing, size,
 * deleting and listing. CreateDirectory returns errno as a value, while every other failure throws
 * a SystemException; ErrnoThrownBy turns those into numbers so cases compare directly with ENOENT,
 * EEXIST, EBADF or ENOTEMPTY. Each test first builds its entries with MakeFile, symlink or
 * CreateDirectory, then queries them through new File objects.
 */
#include "platform/plinth/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/plinth/exception.h"
#include "platform/plinth/systemFactory.h"
#include "tests/unit/plinth/testSupport.h"

namespace {

using Plinth::Ref;
using Plinth::SystemException;
using Plinth::System::File;
using Plinth::System::GetSystemFactory;
using namespace PlinthTest;

void MakeFile(const std::string& path, const std::string& content) {
    // Binary mode writes the content byte for byte, and the temporary stream closes at the end of
    // the statement, so the file is complete before the test touches it.
    std::ofstream(path, std::ios::binary) << content;
}

// Runs the action and gives the errno of the SystemException it throws (0 when it does not).
template <typename Action>
int ErrnoThrownBy(Action action) {
    // Only SystemException is caught; any other exception escapes and fails the test.
    try {
        action();
    } catch (const SystemException& error) {
        return error.GetErrorNumber();
    }
    return 0;
}

class FileTest : public ::testing::Test {
  protected:
    // Each call makes a new File for the path, so later checks observe the file system rather than
    // an earlier object's state.
    Ref<File> Entry(const std::string& name) {
        return GetSystemFactory().CreateFile(dir.Entry(name));
    }

    TempDir dir;
};

TEST_F(FileTest, EntryQueriesTellFilesFromDirectoriesAndFollowLinks) {
    MakeFile(dir.Entry("plain"), "x");
    // The link target is relative, so it resolves inside the TempDir next to the link.
    ASSERT_EQ(::symlink("plain", dir.Entry("link").c_str()), 0);
    ASSERT_EQ(::symlink("absent", dir.Entry("dangling").c_str()), 0);

    EXPECT_TRUE(Entry("plain")->Exists());
    EXPECT_FALSE(Entry("plain")->IsDirectory());
    // Exists follows links: a link to an existing file exists, while the dangling one below does
    // not.
    EXPECT_TRUE(Entry("link")->Exists());
    EXPECT_FALSE(Entry("dangling")->Exists());
    EXPECT_FALSE(Entry("absent")->Exists());
    EXPECT_FALSE(Entry("absent")->IsDirectory());
    EXPECT_TRUE(GetSystemFactory().CreateFile(dir.Path())->IsDirectory());
}

TEST_F(FileTest, CreateDirectoryReturnsZeroOrTheErrno) {
    MakeFile(dir.Entry("plain"), "x");
    struct Case {
        const char* path;
        int flags;
        int expected;
    };
    // The cases run in order and build on one another: the repeated "a/b/c" and the one without
    // kCreateParents find the directory already made and still return 0, while a file in the way
    // gives EEXIST, or ENOTDIR when it sits inside the path.
    const Case cases[] = {
        {"a/b/c", File::kCreateParents, 0},
        {"a/b/c", File::kCreateParents, 0},  // already there
        {"a/b/c", 0, 0},
        {"d/e/", File::kCreateParents, 0},  // trailing slash
        {"x/y", 0, ENOENT},                 // parent missing, not asked to create it
        {"plain", 0, EEXIST},               // a file is in the way
        {"plain/sub", File::kCreateParents, ENOTDIR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Entry(c.path)->CreateDirectory(c.flags), c.expected) << c.path;
    }
    EXPECT_TRUE(Entry("a/b/c")->IsDirectory());
    EXPECT_TRUE(Entry("d/e")->IsDirectory());
    EXPECT_FALSE(Entry("x")->Exists());
}

TEST_F(FileTest, WrittenBytesReadBackAndWriteOpensTruncateUnlessAppending) {
    // With the umask cleared, the 0644 check below sees exactly the mode File asks for when
    // creating; the old mask is put back right after the open.
    mode_t previous = ::umask(0);
    Ref<File> file = Entry("data");
    file->Open(File::kAccessWrite, File::kOpenCloseOnExec);
    ::umask(previous);
    ASSERT_TRUE(file->IsOpen());
    EXPECT_EQ(file->Write("hello world", 11), 11u);
    EXPECT_EQ(file->GetSize(), 11);
    EXPECT_EQ(file->Close(), 0);
    EXPECT_FALSE(file->IsOpen());
    // A second Close on a closed file still returns 0.
    EXPECT_EQ(file->Close(), 0) << "closing a closed file";

    struct stat status {};
    ASSERT_EQ(::stat(file->GetPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    file->Open(File::kAccessWrite, File::kOpenAppend);
    file->Write("!", 1);
    // Reading back all twelve bytes shows that the append open kept the existing eleven and added
    // "!" after them.
    file->Open(File::kAccessRead, File::kOpenNoAccessTime);  // reopening closes the first one
    char buffer[32];
    size_t count = file->Read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, count), "hello world!");
    EXPECT_EQ(file->Read(buffer, sizeof buffer), 0u) << "end of file";

    // A write open without kOpenAppend truncates an existing file to zero.
    file->Open(File::kAccessWrite, 0);
    EXPECT_EQ(file->GetSize(), 0) << "a write open without append truncates";
}

TEST_F(FileTest, FailuresThrowSystemExceptionWithTheErrno) {
    MakeFile(dir.Entry("plain"), "x");
    Ref<File> plain = Entry("plain");
    Ref<File> absent = Entry("absent/file");

    EXPECT_EQ(ErrnoThrownBy([&] { absent->Open(File::kAccessRead, 0); }), ENOENT);
    EXPECT_EQ(ErrnoThrownBy([&] { absent->Open(File::kAccessWrite, 0); }), ENOENT);
    EXPECT_EQ(ErrnoThrownBy([&] { plain->Open(File::kAccessWrite, File::kOpenExclusive); }),
              EEXIST);
    // GetSize on a File that was never opened throws EBADF rather than looking the size up by
    // path.
    EXPECT_EQ(ErrnoThrownBy([&] { plain->GetSize(); }), EBADF) << "size of a file not open";

    plain->Open(File::kAccessRead, 0);
    EXPECT_EQ(ErrnoThrownBy([&] { plain->Write("y", 1); }), EBADF) << "write on a read open";

    try {
        absent->Open(File::kAccessRead, 0);
        FAIL() << "opened a file that does not exist";
    } catch (const SystemException& error) {
        // The exception text must include the path that failed to open.
        EXPECT_NE(std::string(error.what()).find(absent->GetPath()), std::string::npos)
            << error.what();
    }
}

TEST_F(FileTest, DeleteRemovesFilesAndEmptyDirectories) {
    MakeFile(dir.Entry("plain"), "x");
    ASSERT_EQ(Entry("empty")->CreateDirectory(0), 0);
    ASSERT_EQ(Entry("full/inner")->CreateDirectory(File::kCreateParents), 0);

    Entry("plain")->Delete();
    Entry("empty")->Delete();
    EXPECT_FALSE(Entry("plain")->Exists());
    EXPECT_FALSE(Entry("empty")->Exists());

    // A non-empty directory gives ENOTEMPTY; deleting a path that is already gone gives ENOENT,
    // unless true is passed, in which case nothing is thrown and ErrnoThrownBy returns 0.
    EXPECT_EQ(ErrnoThrownBy([&] { Entry("full")->Delete(); }), ENOTEMPTY);
    EXPECT_EQ(ErrnoThrownBy([&] { Entry("plain")->Delete(); }), ENOENT);
    EXPECT_EQ(ErrnoThrownBy([&] { Entry("plain")->Delete(true); }), 0);
}

TEST_F(FileTest, ListDirectoryNamesEveryEntryButDotAndDotDot) {
    MakeFile(dir.Entry("one"), "");
    MakeFile(dir.Entry(".hidden"), "");
    ASSERT_EQ(Entry("sub")->CreateDirectory(0), 0);

    std::vector<std::string> names = File::ListDirectory(dir.Path());
    // Sorting first, since the listing order is not fixed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "one", "sub"}));
    EXPECT_TRUE(File::ListDirectory(dir.Entry("sub")).empty());
    EXPECT_EQ(ErrnoThrownBy([&] { File::ListDirectory(dir.Entry("absent")); }), ENOENT);
}

}  // namespace

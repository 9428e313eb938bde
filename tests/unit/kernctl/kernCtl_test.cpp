// The running-VM registry on a real directory: order, malformed records, what is not a record,
// and the unreadable registry.
#include "platform/kernctl/kernCtl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace {

namespace fs = std::filesystem;
using KernCtl::Resource::ResourceInfoImpl;
using KernCtl::Resource::VirtualMachineList;

// Each test gets a fresh mkdtemp directory; the registry path inside it is only named here, not
// created, so tests can see a registry that does not exist yet.
class RegistryTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kernctl-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // string and is copied into scratch only after the call succeeded.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        registry = scratch / "vms";
    }
    // Removing the whole scratch tree also removes whatever a test left at the registry path, file
    // or directory.
    void TearDown() override { fs::remove_all(scratch); }

    // Plants a file straight into the registry, creating the directory first, so tests can show
    // how listing treats text the registration calls would never write.
    void WriteRecord(const std::string& fileName, const std::string& text) {
        fs::create_directories(registry);
        std::ofstream(registry / fileName) << text;
    }

    // Pairs are kept in the order GetRunningVirtualMachines yields them, so the comparisons below
    // check that order as well as the content.
    std::vector<std::pair<std::string, std::string>> List() {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& vm : ResourceInfoImpl(registry.string()).GetRunningVirtualMachines())
            found.emplace_back(vm->GetName(), vm->GetConfigFilePath());
        return found;
    }

    fs::path scratch;
    fs::path registry;
};

TEST_F(RegistryTest, RegisteredVmsAreListedByNameAndUnregisteredOnesDisappear) {
    KernCtl::Registry::RegisterVirtualMachine("web-2", "/vms/web-2/web-2.cfg", registry.string());
    KernCtl::Registry::RegisterVirtualMachine("db", "/vms/db/db.cfg", registry.string());
    KernCtl::Registry::RegisterVirtualMachine("web-10", "", registry.string());
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // web-10 comes before web-2 because the names compare character by character and '1' sorts
    // before '2'; the empty config path is kept as given.
    EXPECT_EQ(List(),
              (Pairs{{"db", "/vms/db/db.cfg"}, {"web-10", ""}, {"web-2", "/vms/web-2/web-2.cfg"}}));

    // A VM that registers again replaces its record instead of appearing twice.
    KernCtl::Registry::RegisterVirtualMachine("db", "/vms/db/moved.cfg", registry.string());
    EXPECT_TRUE(KernCtl::Registry::UnregisterVirtualMachine("web-2", registry.string()));
    // The second unregister finds no record and reports false instead of throwing.
    EXPECT_FALSE(KernCtl::Registry::UnregisterVirtualMachine("web-2", registry.string()));
    EXPECT_EQ(List(), (Pairs{{"db", "/vms/db/moved.cfg"}, {"web-10", ""}}));
}

TEST_F(RegistryTest, MalformedRecordsAreVmsWithoutPathAndOtherFilesAreIgnored) {
    WriteRecord("garbage.vm", "this is not a record\n");
    WriteRecord("nopath.vm", "name = \"No Path VM\"\n");
    WriteRecord("unnamed.vm", "config = \"/vms/u.cfg\"\n");
    WriteRecord("huge.vm", std::string(100000, 'x'));
    WriteRecord("notes.txt", "name = \"x\"\nconfig = \"/x\"\n");
    WriteRecord(".hidden.vm", "name = \"x\"\nconfig = \"/x\"\n");
    WriteRecord("half.vm.tmp", "name = \"half\"\n");
    fs::create_directories(registry / "dir.vm");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Only files ending in .vm count, and not hidden ones; a stem stands in for a missing name
    // line, an unreadable file just has no path, and the order follows the file names, which puts
    // nopath.vm's "No Path VM" between huge and unnamed.
    EXPECT_EQ(List(), (Pairs{{"dir", ""},
                             {"garbage", ""},
                             {"huge", ""},
                             {"No Path VM", ""},
                             {"unnamed", "/vms/u.cfg"}}));
}

TEST_F(RegistryTest, MissingRegistryIsEmptyAndUnreadableRegistryThrows) {
    EXPECT_TRUE(List().empty());
    std::ofstream(registry) << "a file where the directory should be";
    // A regular file where the directory should be must make listing throw, unlike the missing
    // registry above, which simply lists nothing.
    EXPECT_THROW(List(), NodeCtl::Lib::NodeCtlException);
}

TEST_F(RegistryTest, InvalidNamesAreRefused) {
    // Each name must be refused twice: by the validity check, and by registration, which throws
    // instead of writing a record.
    for (const char* name : {"", ".hidden", "a/b", "../up", "with space", "quote\""}) {
        EXPECT_FALSE(KernCtl::Registry::IsValidVmName(name)) << name;
        EXPECT_THROW(KernCtl::Registry::RegisterVirtualMachine(name, "/x", registry.string()),
                     NodeCtl::Lib::NodeCtlException)
            << name;
    }
    EXPECT_TRUE(KernCtl::Registry::IsValidVmName("vm_1.test-a"));
    // A quote in the config path is refused as well, even when the VM name is valid.
    EXPECT_THROW(KernCtl::Registry::RegisterVirtualMachine("ok", "/x\"y", registry.string()),
                 NodeCtl::Lib::NodeCtlException);
}

}  // namespace

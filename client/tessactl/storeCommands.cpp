// "tessactl store ...": sets what the service reads from the host configuration store, its
// repository list and its cache size, and shows it the way the service will see it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/tessactl/commands.h"
#include "client/tessactl/decimal.h"
#include "client/tessactl/unitSandbox.h"
#include "platform/configstore/configStore.h"

namespace {

using nlohmann::json;
using VarnConfigStore::ConfigStore;
using VarnConfigStore::ConfigStoreObjectId;
using VarnConfigStore::StoreObject;

// The object the service loads its repository and cache size from, and the members it reads.
ConfigStoreObjectId TessaryObjectId() {
    return {"tessary", "system", "varn"};
}
// "cache_size" is looked up inside the "service" sub-object, while "repositories" sits at the top
// level of the object's document.
constexpr char kServiceMember[] = "service";
constexpr char kCacheSizeValue[] = "cache_size";
constexpr char kRepositoriesMember[] = "repositories";

// What the service uses when the store names no cache size and no repository type.
constexpr int64_t kServiceDefaultCacheSize = 536870912;
// Printed in place of a missing "type", and also the first entry of kRepositoryTypes, which
// KnownRepositoryType's error message names as kRepositoryTypes[0].
constexpr char kServiceDefaultType[] = "SHARED_DATASTORE";
// The types the service knows, spelt as it reads them.
constexpr const char* kRepositoryTypes[] = {kServiceDefaultType, "CONTENT_LIBRARY_PUBLISHED"};
// Every repository URL this tool writes starts with this prefix; WarnIfUnusable strips it to get
// the directory.
constexpr char kDatastoreScheme[] = "ds://";

// 2^20 bytes, so the service default of 536870912 bytes is 512 MiB.
constexpr int64_t kBytesPerMiB = 1048576;

struct StoreOptions {
    // --store overrides this, and capture_default_str makes the help text show it.
    std::string path = VarnConfigStore::DefaultDatabasePath();
};

struct ShowOptions {
    StoreOptions store;
    bool json = false;
};

struct RepositoryOptions {
    std::string url;
    // Left empty when --type is absent, so RepositoryEntry writes no "type" member and the service
    // falls back to its default.
    std::optional<std::string> type;
};

// Turns Open's error text into an exception, so a store that cannot be opened is reported the same
// way as any other command failure.
std::shared_ptr<ConfigStore> OpenStore(const std::string& path) {
    std::string error;
    std::shared_ptr<ConfigStore> store = ConfigStore::Open(path, error);
    if (store == nullptr)
        throw std::runtime_error(error);
    return store;
}

// The member `name`, created empty when absent; a member of another JSON type is left alone
// rather than silently replaced.
json& MemberOfType(json& document, const char* name, json::value_t type) {
    // Creating the member first means the type check below passes for a fresh member, so callers
    // can edit it at once.
    if (!document.contains(name))
        document[name] = json(type);
    json& member = document[name];
    // Example: a document {"service": 5} makes set-cache-size throw "... its member "service" is
    // number, not object" instead of overwriting the 5.
    if (member.type() != type) {
        throw std::runtime_error(std::string("cannot edit ") + TessaryObjectId().ToKey() +
                                 ": its member \"" + name + "\" is " + member.type_name() +
                                 ", not " + json(type).type_name());
    }
    return member;
}

json RepositoryEntry(const RepositoryOptions& repository) {
    json entry = json::object();
    // url is already canonical here because the --url transform rewrote it during parsing.
    entry["url"] = repository.url;
    if (repository.type)
        entry["type"] = *repository.type;
    return entry;
}

void SetRepository(json& document, const RepositoryOptions& repository) {
    // Overwrites whatever "repositories" held, of any JSON type, with a one-element array, so
    // set-repository works where add-repository would refuse.
    document[kRepositoriesMember] = json::array({RepositoryEntry(repository)});
}

void AddRepository(json& document, const RepositoryOptions& repository) {
    // Throws through MemberOfType when "repositories" exists but is not an array.
    MemberOfType(document, kRepositoriesMember, json::value_t::array)
        .push_back(RepositoryEntry(repository));
}

void ClearRepositories(json& document) {
    // Removing the member rather than storing an empty array leaves the object as if no repository
    // had been set; an absent member is left absent.
    document.erase(kRepositoriesMember);
}

void SetCacheSize(json& document, int64_t bytes) {
    // Creates "service" when absent and keeps any other members it already holds.
    MemberOfType(document, kServiceMember, json::value_t::object)[kCacheSizeValue] = bytes;
}

// An empty "service" sub-object goes too: only its absence guarantees the service's default.
void UnsetCacheSize(json& document) {
    auto service = document.find(kServiceMember);
    // A missing or non-object "service" holds no cache size to remove, so the document is left
    // unchanged.
    if (service == document.end() || !service->is_object())
        return;
    service->erase(kCacheSizeValue);
    if (service->empty())
        document.erase(service);
}

std::string FormatMiB(int64_t bytes) {
    std::ostringstream text;
    // Whole MiB print without decimals, others with two: 536870912 gives "512 MiB", 1500000 gives
    // "1.43 MiB".
    if (bytes % kBytesPerMiB == 0) {
        text << bytes / kBytesPerMiB;
    } else {
        text << std::fixed << std::setprecision(2)
             << static_cast<double>(bytes) / static_cast<double>(kBytesPerMiB);
    }
    text << " MiB";
    return text.str();
}

std::string DescribeCacheSize(const StoreObject& object) {
    std::shared_ptr<StoreObject> service =
        object.GetSubObject(VarnConfigStore::SubObjectId(kServiceMember, ""));
    int64_t bytes = 0;
    if (service != nullptr && service->GetValue(kCacheSizeValue, bytes)) {
        return std::to_string(bytes) + " bytes (" + FormatMiB(bytes) + ")";
    }
    // Reached when GetValue fails although the member exists, for example "cache_size": "large",
    // so the stored JSON is shown as it is.
    if (service != nullptr && service->Json().contains(kCacheSizeValue)) {
        return "invalid value " + service->Json()[kCacheSizeValue].dump() +
               " (not a 64-bit integer)";
    }
    return "not set (service default " + std::to_string(kServiceDefaultCacheSize) + " bytes)";
}

// The repositories exactly as the service selects them: the object elements of the list.
std::vector<std::shared_ptr<StoreObject>> SelectedRepositories(const StoreObject& object) {
    auto filter = std::make_shared<VarnConfigStore::FilterSpecObject>(ConfigStoreObjectId(
        kRepositoriesMember, VarnConfigStore::kEmptyString, VarnConfigStore::kEmptyString, ""));
    return object.GetSubObjectInstances(filter);
}

void PrintRepositories(const StoreObject& object) {
    auto repositories = SelectedRepositories(object);
    if (repositories.empty()) {
        std::cout << "Repositories: none\n";
        return;
    }
    std::cout << "Repositories:\n";
    for (size_t index = 0; index < repositories.size(); ++index) {
        // Placeholders are preset so that an entry without url or type prints them; indices follow
        // the order the service selects the entries in.
        std::string url = "(none)";
        std::string type = std::string("(default ") + kServiceDefaultType + ")";
        repositories[index]->GetValue("url", url);
        repositories[index]->GetValue("type", type);
        std::cout << "  [" << index << "] url=" << url << " type=" << type << '\n';
    }
}

void Show(const ShowOptions& options) {
    // Checked before OpenStore, so a mistyped --store path is reported instead of being opened.
    if (!std::filesystem::exists(options.store.path)) {
        throw std::runtime_error("no configuration store at " + options.store.path);
    }
    auto object = OpenStore(options.store.path)->GetCurrentObject(TessaryObjectId());
    if (options.json) {
        // With --json an absent object prints null, so scripts always get valid JSON.
        std::cout << (object ? object->Json().dump(2) : "null") << '\n';
        return;
    }
    if (object == nullptr) {
        std::cout << "No tessary object (" << TessaryObjectId().ToKey() << ") in "
                  << options.store.path << '\n';
        return;
    }
    std::cout << "Configuration store: " << options.store.path << '\n'
              << "Object: " << TessaryObjectId().ToKey() << '\n';
    PrintRepositories(*object);
    std::cout << "Cache size: " << DescribeCacheSize(*object) << '\n';
}

// For the unit's start condition: succeeds when the store names a repository the service can
// select, and fails (status 1, with the reason) otherwise. A missing store is not created.
void HasRepository(const StoreOptions& options) {
    if (!std::filesystem::exists(options.path))
        throw std::runtime_error("no repository: no configuration store at " + options.path);
    auto object = OpenStore(options.path)->GetCurrentObject(TessaryObjectId());
    if (object != nullptr) {
        for (const auto& repository : SelectedRepositories(*object)) {
            std::string url;
            // An entry whose url is missing or empty does not count; the first usable one is
            // printed and ends the check with success.
            if (repository->GetValue("url", url) && !url.empty()) {
                std::cout << "Repository: " << url << '\n';
                return;
            }
        }
    }
    // Throwing is how the command fails: reached with no object, no selected entries, or none with
    // a non-empty url.
    throw std::runtime_error("no repository set in " + options.path +
                             "; set one with \"tessactl store set-repository --url ...\"");
}

void AddStoreOption(CLI::App& command, StoreOptions& options) {
    command.add_option("--store", options.path, "configuration store database file")
        ->capture_default_str();
}

void AddShowCommand(CLI::App& store) {
    // The options live in a shared_ptr captured by the callback because CLI11 writes parsed values
    // into them after this function has returned.
    auto options = std::make_shared<ShowOptions>();
    CLI::App* show =
        store.add_subcommand("show", "show the repositories and cache size the service will read");
    AddStoreOption(*show, options->store);
    show->add_flag("--json", options->json, "print the stored JSON document instead");
    show->callback([options] { Show(*options); });
}

void AddHasRepositoryCommand(CLI::App& store) {
    auto options = std::make_shared<StoreOptions>();
    CLI::App* command = store.add_subcommand(
        "has-repository", "exit with 0 when a repository is set, 1 when none is (start condition)");
    AddStoreOption(*command, *options);
    command->callback([options] { HasRepository(*options); });
}

CLI::App* AddEditCommand(CLI::App& store, const std::string& name, const std::string& description,
                         std::function<void(json&)> edit) {
    // Each edit command gets its own StoreOptions, so --store given to one subcommand does not
    // affect another.
    auto options = std::make_shared<StoreOptions>();
    CLI::App* command = store.add_subcommand(name, description);
    AddStoreOption(*command, *options);
    command->callback([options, edit = std::move(edit)] {
        // UpdateCurrentObject hands the object's document to edit; an exception from edit, such as
        // MemberOfType's, ends the command with that message and skips the confirmation below.
        OpenStore(options->path)->UpdateCurrentObject(TessaryObjectId(), edit);
        std::cout << "Updated " << TessaryObjectId().ToKey() << " in " << options->path
                  << "; \"tessactl reload\" applies it to a running tessad\n";
    });
    return command;
}

// The service also reads "ds://" followed by a relative path, from stores of older tools, as
// relative to "/"; what is written here is only ever "ds://" and an absolute path.
std::string CanonicalRepositoryUrl(std::string& text) {
    std::string_view path = text;
    if (path.starts_with(kDatastoreScheme))
        path.remove_prefix(std::string_view(kDatastoreScheme).size());
    if (path.empty() || path.front() != '/') {
        return "expected \"ds://\" followed by an absolute path, or an absolute path, got \"" +
               text + "\"";
    }
    text = kDatastoreScheme + std::string(path);
    return {};
}

std::string KnownRepositoryType(const std::string& text) {
    // Exact, case-sensitive match; this is a check, not a transform, so the text is never changed.
    for (const char* known : kRepositoryTypes) {
        if (text == known)
            return {};
    }
    return "unknown repository type \"" + text + "\"; the service knows " + kRepositoryTypes[0] +
           " and " + kRepositoryTypes[1] + " (not served)";
}

void AddRepositoryOptions(CLI::App& command, RepositoryOptions& repository) {
    command.add_option("--url", repository.url, "ds:// URL or absolute path of the repository")
        ->required()
        ->transform(CLI::Validator(CanonicalRepositoryUrl, "URL"));
    command
        .add_option(
            "--type", repository.type,
            std::string("repository type; when omitted the service assumes ") + kServiceDefaultType)
        ->check(CLI::Validator(KnownRepositoryType, "TYPE"));
}

// The store takes any absolute path, but the service refuses to start or reload without its
// directory: say so now, while the operator is here.
void WarnIfUnusable(const RepositoryOptions& repository) {
    std::string root = repository.url.substr(std::string_view(kDatastoreScheme).size());
    std::string problem;
    struct stat status {};
    // errno is read right after stat fails, before any other call can change it.
    if (::stat(root.c_str(), &status) != 0) {
        problem = errno == ENOENT ? "does not exist"
                                  : std::string("cannot be examined: ") + std::strerror(errno);
    } else if (!S_ISDIR(status.st_mode)) {
        problem = "is not a directory";
    } else if (::access(root.c_str(), R_OK | X_OK) != 0 && ::geteuid() == 0) {
        problem = std::string("is not readable: ") + std::strerror(errno);
    } else if (std::optional<std::string> hidden = HiddenByUnit(root)) {
        problem = "is hidden from the service: " + *hidden;
    }
    // The checks run in order and only the first problem found is reported; it is only a warning,
    // and the caller goes on to write the repository anyway.
    if (!problem.empty()) {
        std::cerr << "tessactl store: warning: the repository directory " << root << " " << problem
                  << "; tessad will refuse to start or reload until it is usable\n";
    }
}

void AddRepositoryCommands(CLI::App& store) {
    // set and add each bind their own RepositoryOptions, since each registers --url and --type on
    // a separate subcommand.
    auto set = std::make_shared<RepositoryOptions>();
    AddRepositoryOptions(
        *AddEditCommand(store, "set-repository", "replace the repository list with one repository",
                        [set](json& document) {
                            // Runs inside the edit, so the warning appears while the store is
                            // updated and never blocks the change.
                            WarnIfUnusable(*set);
                            SetRepository(document, *set);
                        }),
        *set);
    auto add = std::make_shared<RepositoryOptions>();
    AddRepositoryOptions(*AddEditCommand(store, "add-repository", "append a repository to the list",
                                         [add](json& document) {
                                             WarnIfUnusable(*add);
                                             AddRepository(document, *add);
                                         }),
                         *add);
    AddEditCommand(store, "clear-repositories", "remove every repository", ClearRepositories);
}

void AddCacheSizeCommands(CLI::App& store) {
    // Only validates: CLI11 converts the accepted text into *bytes itself, so the number parsed
    // into ignored is discarded.
    const CLI::Validator byteCount(
        [](std::string& text) -> std::string {
            int64_t ignored = 0;
            if (ParseDecimal(text, ignored))
                return {};
            return "expected a non-negative integer number of bytes (at most " +
                   std::to_string(std::numeric_limits<int64_t>::max()) + "), got \"" + text + "\"";
        },
        "BYTES");
    auto bytes = std::make_shared<int64_t>(0);
    // BYTES is a required positional argument, as in "tessactl store set-cache-size 1073741824".
    AddEditCommand(store, "set-cache-size", "set the service's cache size",
                   [bytes](json& document) { SetCacheSize(document, *bytes); })
        ->add_option("BYTES", *bytes, "cache size in bytes")
        ->required()
        ->check(byteCount);
    AddEditCommand(store, "unset-cache-size",
                   "remove the cache size, so that the service uses its default", UnsetCacheSize);
}

}  // namespace

void AddStoreCommands(CLI::App& app) {
    CLI::App* store = app.add_subcommand(
        "store", "edit the service's object (tessary) in the host configuration store");
    // require_subcommand(1) makes exactly one subcommand mandatory, so "tessactl store" alone is a
    // usage error.
    store->require_subcommand(1);
    AddShowCommand(*store);
    AddHasRepositoryCommand(*store);
    AddRepositoryCommands(*store);
    AddCacheSizeCommands(*store);
}

// "tessactl cache ...": what the service's content cache holds on disk, read straight from the
// cache directory (the service rebuilds its own state from the same files), and a check of every
// copy against the length its name promises.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/tessactl/commands.h"
#include "client/tessactl/serviceConfig.h"
#include "platform/plinth/log.h"
#include "platform/util/util.h"
#include "service/cache/tsCache.h"
#include "service/tsConfig.h"
#include "service/tsContext.h"

namespace {

// Defaults shared by both sub-commands; --directory, --config and --fix all write into one
// instance.
struct CacheOptions {
    std::string directory = Util_HostPath(Tessary::kCacheDirectory);
    std::string configFile = Util_HostPath(Tessary::kDefaultConfigFile);
    bool fix = false;
};

// One entry of the cache directory as the service's start-up scan sees it.
struct CacheEntry {
    // The bare file name, without the directory.
    std::string name;
    bool copy = false;  // a visible regular file with a size at the end of its name
    // The length parsed from the name; it stays 0 when the entry is not a copy.
    int64_t expectedSize = 0;
    int64_t actualSize = 0;
    // Seconds since the epoch, taken from lstat.
    int64_t accessTime = 0;
    // Never true for a non-copy, even when both sizes are 0.
    bool Whole() const { return copy && expectedSize == actualSize; }
};

std::vector<CacheEntry> ReadCacheDirectory(const std::string& directory) {
    std::error_code error;
    // The error_code form turns a missing or unreadable directory into a message that names it,
    // instead of a filesystem_error.
    std::filesystem::directory_iterator listing(directory, error);
    if (error) {
        throw std::runtime_error("cannot list the cache directory " + directory + ": " +
                                 error.message());
    }
    std::vector<CacheEntry> entries;
    for (const std::filesystem::directory_entry& item : listing) {
        CacheEntry entry{item.path().filename().string()};
        struct stat status {};
        // lstat does not follow symbolic links, so a link is seen as a link, fails S_ISREG and is
        // never counted as a copy.
        if (::lstat(item.path().c_str(), &status) != 0) {
            throw std::runtime_error("cannot examine " + item.path().string() + ": " +
                                     std::strerror(errno));
        }
        // The && order means the name is parsed only for visible regular files; otherwise
        // expectedSize stays 0.
        entry.copy = !entry.name.starts_with('.') && S_ISREG(status.st_mode) &&
                     Tessary::ParseCacheFileSize(entry.name, entry.expectedSize);
        entry.actualSize = status.st_size;
        entry.accessTime = status.st_atim.tv_sec;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The budget the service would use: its own configuration loading, quietly. Nothing when the
// configuration cannot be loaded (stats still describe the directory).
std::optional<int64_t> ConfiguredBudget(const std::string& configFile) {
    try {
        // Only runtime_error becomes "unknown"; other exceptions reach the command.
        return LoadServiceConfig(configFile, Plinth::Service::kLogError)->cacheSize;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Local time, 19 characters in the format below, which fits text with room for the NUL.
std::string FormatTime(int64_t seconds) {
    auto time = static_cast<std::time_t>(seconds);
    std::tm local{};
    char text[32];
    ::localtime_r(&time, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

void PrintStats(const CacheOptions& options) {
    std::vector<CacheEntry> entries = ReadCacheDirectory(options.directory);
    int64_t files = 0;
    int64_t bytes = 0;
    int64_t bad = 0;
    // oldest and newest are taken from the first whole copy (while files is still 0), so their
    // starting 0 never wins the min or max.
    int64_t oldest = 0;
    int64_t newest = 0;
    for (const CacheEntry& entry : entries) {
        if (!entry.copy)
            continue;
        // Copies whose length differs from their name are counted as bad and left out of the
        // files, bytes and access times.
        if (!entry.Whole()) {
            ++bad;
            continue;
        }
        oldest = files == 0 ? entry.accessTime : std::min(oldest, entry.accessTime);
        newest = files == 0 ? entry.accessTime : std::max(newest, entry.accessTime);
        ++files;
        bytes += entry.actualSize;
    }
    std::optional<int64_t> budget = ConfiguredBudget(options.configFile);
    std::cout << "Cache directory: " << options.directory << '\n'
              << "Files:           " << files << '\n'
              << "Bytes:           " << bytes << '\n';
    if (!budget) {
        std::cout << "Budget:          unknown (" << options.configFile
                  << " or the configuration store does not load; see tessactl config check)\n";
    } else if (*budget == 0) {
        // A budget of 0 gets its own line, which also keeps the division below from being by zero.
        std::cout << "Budget:          0 (caching is disabled)\n";
    } else {
        // Integer percentage: 750 bytes under a 1000-byte budget prints 75%. It can go above 100.
        std::cout << "Budget:          " << *budget << " bytes\n"
                  << "Usage:           " << bytes * 100 / *budget << "%\n";
    }
    if (files > 0) {
        std::cout << "Oldest access:   " << FormatTime(oldest) << '\n'
                  << "Newest access:   " << FormatTime(newest) << '\n';
    }
    if (bad > 0) {
        std::cout << "Not whole:       " << bad
                  << " (being written, or damaged: see tessactl cache verify)\n";
    }
    // Entries that are neither whole nor bad copies: 10 entries with 6 whole and 1 bad leave 3.
    if (size_t other = entries.size() - static_cast<size_t>(files + bad); other > 0)
        std::cout << "Other entries:   " << other << " (ignored by the service)\n";
}

void Verify(const CacheOptions& options) {
    int64_t bad = 0;
    int64_t checked = 0;
    // Entries come in the directory's own order, so the listing is not sorted.
    for (const CacheEntry& entry : ReadCacheDirectory(options.directory)) {
        if (!entry.copy)
            continue;
        ++checked;
        if (entry.Whole())
            continue;
        ++bad;
        std::cout << entry.name << ": " << entry.actualSize << " bytes, its name says "
                  << entry.expectedSize;
        if (options.fix) {
            std::error_code error;
            // The error_code form lets one failed deletion be reported on its line while the
            // others go on.
            std::filesystem::remove(std::filesystem::path(options.directory) / entry.name, error);
            std::cout << (error ? ", not deleted: " + error.message() : ", deleted");
        }
        std::cout << '\n';
    }
    std::cout << checked << " cache files checked, " << bad << " not whole\n";
    // Throwing ends the command with status 1. With --fix the command ends normally, even when
    // some deletions failed.
    if (bad > 0 && !options.fix)
        throw std::runtime_error("cache files that are not whole; --fix deletes them");
}

}  // namespace

void AddCacheCommands(CLI::App& app) {
    CLI::App* cache = app.add_subcommand("cache", "Inspect the service's content cache directory");
    // Exactly one of stats or verify must follow cache.
    cache->require_subcommand(1);
    // Shared so that the option bindings and both callbacks refer to one object that lives on
    // after this function returns.
    auto options = std::make_shared<CacheOptions>();
    cache->add_option("--directory", options->directory, "cache directory")->capture_default_str();

    CLI::App* stats = cache->add_subcommand(
        "stats", "Count the cached copies and their bytes, and compare them with the budget");
    stats->add_option("--config", options->configFile, "configuration file the budget comes from")
        ->capture_default_str();
    stats->callback([options] { PrintStats(*options); });

    CLI::App* verify = cache->add_subcommand(
        "verify",
        "Check every cache file's length against the size in its name and list the bad ones "
        "(exit status 1 when there are any). A copy that a running service is still writing "
        "shows as bad until it is complete");
    verify->add_flag("--fix", options->fix, "delete the bad files");
    verify->callback([options] { Verify(*options); });
    // "--directory" is also taken after the sub-command, where operators write it.
    stats->fallthrough();
    verify->fallthrough();
}

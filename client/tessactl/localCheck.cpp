/*
 * Loads the service configuration silently. If this user can read the first repository's root, it
 * then stats the resource path one component at a time and reports the first one that is missing.
 * Any doubt yields no answer, so the caller asks the service instead: a configuration that will
 * not load, an unreadable root, or a stat error other than a missing entry.
 */
#include "client/tessactl/localCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <sstream>
#include <vector>

#include "client/tessactl/serviceConfig.h"

namespace {

// Below every level the service logs at: loading stays silent.
constexpr int kSilent = 0;

// Empty parts from leading, trailing or doubled slashes are dropped, so "/images//debian-12/"
// gives "images" and "debian-12".
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> components;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (!part.empty())
            components.push_back(part);
    }
    return components;
}

struct Repository {
    std::string root;  // ends with "/"
    std::string metadataFile;
};

std::optional<Repository> ReadableRepository(const std::string& configFile) {
    try {
        Plinth::Ref<Tessary::TsConfig> config = LoadServiceConfig(configFile, kSilent);
        Repository repository{config->repositories.front().root, config->metadataFile};
        if (::access(repository.root.c_str(), R_OK | X_OK) != 0)
            return std::nullopt;
        return repository;
    } catch (const std::exception&) {
        return std::nullopt;  // not ours to read: the service will say
    }
}

}  // namespace

std::optional<std::string> LocallyMissing(const std::string& resourcePath,
                                          const std::string& configFile) {
    std::optional<Repository> repository = ReadableRepository(configFile);
    if (!repository)
        return std::nullopt;
    std::vector<std::string> components = Components(resourcePath);
    // A directory is answered with its metadata file.
    if (resourcePath.ends_with('/'))
        components.push_back(repository->metadataFile);
    std::string parent = repository->root;
    for (const std::string& component : components) {
        std::string entry = parent + component;
        struct stat status {};
        // ENOTDIR means an earlier component is a file, so the path cannot exist either. If
        // "images" is missing, the message names "images" and the repository root.
        if (::stat(entry.c_str(), &status) != 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                return std::nullopt;  // unreadable here: only the service can tell
            return "\"" + component + "\" does not exist in " + parent;
        }
        parent = entry + "/";
    }
    return std::nullopt;
}

/*
 * Decides whether the installed tessad unit's sandbox would hide a repository directory.
 * HiddenByUnit first resolves the directory and matches it against the hidden trees. It then
 * locates the unit with InstalledUnit and folds ProtectHome= over the unit and its sorted drop-ins
 * in EffectiveProtectHome. Finally it asks Hides whether the winning value hides those trees. Each
 * step that finds nothing returns nothing, so only a directory that lies under a hidden tree and
 * is hidden by the effective setting produces a message.
 */
#include "client/tessactl/unitSandbox.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/util/util.h"

namespace {

namespace fs = std::filesystem;

// Searched in this order; the first that exists under the host root is the unit.
constexpr std::array<std::string_view, 3> kUnitFiles = {
    "/etc/systemd/system/tessad.service",
    "/lib/systemd/system/tessad.service",
    "/usr/lib/systemd/system/tessad.service",
};
constexpr char kDropInDirectory[] = "/etc/systemd/system/tessad.service.d";
constexpr char kSetting[] = "ProtectHome";
constexpr std::array<std::string_view, 3> kHiddenTrees = {"/home", "/root", "/run/user"};

// The winning ProtectHome value together with the file it came from, so the message can name where
// to change it.
struct Assignment {
    std::string value;
    std::string file;
};

std::string Trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

// The file's last ProtectHome= in a [Service] section, if any.
std::optional<std::string> ProtectHomeIn(const fs::path& file) {
    std::ifstream unit(file);
    std::optional<std::string> value;
    bool inService = false;
    for (std::string line; std::getline(unit, line);) {
        std::string text = Trimmed(line);
        if (text.empty() || text.front() == '#' || text.front() == ';')
            continue;
        if (text.front() == '[') {
            // Any other section header, such as [Unit] or [Install], stops assignments from
            // counting until [Service] starts again.
            inService = text == "[Service]";
            continue;
        }
        size_t equals = text.find('=');
        // Key and value are trimmed, so "ProtectHome = yes" gives "yes"; a later line in the same
        // file overwrites an earlier one.
        if (inService && equals != std::string::npos &&
            Trimmed(std::string_view(text).substr(0, equals)) == kSetting) {
            value = Trimmed(std::string_view(text).substr(equals + 1));
        }
    }
    return value;
}

std::optional<fs::path> InstalledUnit() {
    for (std::string_view unit : kUnitFiles) {
        fs::path file = Util_HostPath(unit);
        if (fs::exists(file))
            return file;
    }
    return std::nullopt;
}

std::vector<fs::path> DropIns() {
    std::vector<fs::path> files;
    std::error_code error;
    // The error_code overload makes a missing drop-in directory yield no files instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(Util_HostPath(kDropInDirectory), error)) {
        if (entry.path().extension() == ".conf")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return files;
}

Assignment EffectiveProtectHome(const fs::path& unit) {
    Assignment effective{"no", unit.string()};
    std::vector<fs::path> files{unit};
    for (const fs::path& dropIn : DropIns())
        files.push_back(dropIn);
    for (const fs::path& file : files) {
        if (std::optional<std::string> value = ProtectHomeIn(file))
            effective = {value->empty() ? "no" : *value, file.string()};
    }
    return effective;
}

bool Hides(std::string value) {
    // Lowercased first, so "Yes" and "TRUE" also hide.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return value == "yes" || value == "true" || value == "on" || value == "1" || value == "tmpfs";
}

// The hidden tree holding `directory` (itself or through a link), or nothing.
std::optional<std::string_view> HiddenTreeOf(const std::string& directory) {
    std::error_code error;
    // weakly_canonical follows links in the existing part of the path, so a link into /home
    // counts; if it fails, the lexically normalized path is used instead.
    fs::path resolved = fs::weakly_canonical(directory, error);
    if (error)
        resolved = fs::path(directory).lexically_normal();
    for (std::string_view tree : kHiddenTrees) {
        fs::path relative = resolved.lexically_relative(tree);
        // Examples: /home/alice/repo against /home gives "alice/repo" and matches; /homework gives
        // "../homework" and does not; /home itself gives "." and matches.
        if (!relative.empty() && *relative.begin() != "..")
            return tree;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HiddenByUnit(const std::string& repositoryRoot) {
    // The path test comes first, so a directory outside the hidden trees never causes the unit
    // files to be read.
    std::optional<std::string_view> tree = HiddenTreeOf(repositoryRoot);
    if (!tree)
        return std::nullopt;
    std::optional<fs::path> unit = InstalledUnit();
    if (!unit)
        return std::nullopt;
    Assignment setting = EffectiveProtectHome(*unit);
    if (!Hides(setting.value))
        return std::nullopt;
    return "the repository " + repositoryRoot + " lies under " + std::string(*tree) +
           ", which the installed unit hides from tessad (" + kSetting + "=" + setting.value +
           " in " + setting.file + "); move the repository out of /home, /root and /run/user, " +
           "or allow it with a drop-in: put \"[Service]\" and \"" + kSetting + "=read-only\" in " +
           Util_HostPath(kDropInDirectory) +
           "/repository.conf, then run \"systemctl daemon-reload\"";
}

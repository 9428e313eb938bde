// What a cache copy records of the datastore file it was made from: enough to tell that file
// from another put in its place with the same size and times (renamed over it, or rewritten in
// place). The record lives with the copy, in an extended attribute set before the copy is named,
// so it survives restarts and reloads; the copy's name keeps only path, whole seconds and size.
// Plain values: any thread may use them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace Tessary {

struct SourceIdentity {
    // The extended attribute of a copy that holds its source's identity.
    static constexpr const char* kAttribute = "user.tessad.source";

    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    timespec modified{};
    timespec changed{};

    static SourceIdentity Of(const struct stat& status);
    // Nothing when the text is not one that Encode wrote.
    static std::optional<SourceIdentity> Decode(std::string_view text);
    std::string Encode() const;
    // For the log.
    std::string Describe() const;

    bool operator==(const SourceIdentity& other) const;
};

bool SameTime(const timespec& a, const timespec& b);

}  // namespace Tessary

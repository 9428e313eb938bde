// Descriptors of directories found below a repository root, kept for the requests that follow.
// A kept descriptor serves only while one system call proves that it is still the very
// directory that a fresh lookup of its path would find: the path the kernel reads back from it
// must be the root's own path followed by the path asked for. A directory renamed, removed or
// replaced (by a link out of the repository, say) reads back otherwise and is found afresh.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/util/uniqueDescriptor.h"
#include "service/repository/descriptorCache.h"

namespace Tessary {

using SharedDescriptor = std::shared_ptr<const UniqueDescriptor>;

class DirectoryCache {
  public:
    // `root` is the repository root's descriptor. Where the kernel cannot read paths back
    // (no /proc), nothing is ever kept.
    explicit DirectoryCache(int root,
                            size_t capacity = DescriptorCache<SharedDescriptor>::kDefaultCapacity);

    // The directory kept for `below` ("/a/b") if it is proven to still be that directory;
    // null otherwise.
    SharedDescriptor Find(std::string_view below);
    // `directory` was just found as `below`: kept when its path proves it, that is when no
    // link inside the repository led to it.
    void Keep(std::string_view below, SharedDescriptor directory);

  private:
    bool IsAt(const UniqueDescriptor& directory, std::string_view below) const;

    // The root's path as the kernel reads it back: without links, and without a trailing '/'
    // (so empty for "/"). Unset when it could not be read.
    std::optional<std::string> rootPath;
    DescriptorCache<SharedDescriptor> directories;
};

}  // namespace Tessary

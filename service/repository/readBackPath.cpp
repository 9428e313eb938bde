#include "service/repository/readBackPath.h"

#include <unistd.h>

#include <cstdio>

namespace Tessary {

std::optional<std::string_view> ReadBackPath(int descriptor, char (&buffer)[PATH_MAX]) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t length = ::readlink(link, buffer, sizeof buffer);
    if (length < 0 || static_cast<size_t>(length) == sizeof buffer)
        return std::nullopt;
    return std::string_view(buffer, static_cast<size_t>(length));
}

bool IsAtOrBeneath(std::string_view path, std::string_view root) {
    if (!path.starts_with(root) || path.ends_with(kDeletedSuffix))
        return false;
    path.remove_prefix(root.size());
    return path.empty() || path.starts_with('/');
}

}  // namespace Tessary

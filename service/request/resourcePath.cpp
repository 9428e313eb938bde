/*
 * Refuses paths that climb, loop or hold a NUL byte, and collapses runs of '/' into one.
 */
#include "service/request/resourcePath.h"

namespace Tessary {

bool IsPathAllowed(std::string_view path) {
    return path.starts_with('/') && path.find("/../") == std::string_view::npos &&
           path.find("/./") == std::string_view::npos && !path.ends_with("/..") &&
           !path.ends_with("/.") && path.find('\0') == std::string_view::npos;
}

std::string CanonicalResourcePath(std::string_view path) {
    std::string canonical;
    canonical.reserve(path.size());
    for (char c : path) {
        // A '/' is kept only after a character that is not '/', so "//d//f/" gives "/d/f/".
        if (c != '/' || !canonical.ends_with('/'))
            canonical.push_back(c);
    }
    return canonical;
}

}  // namespace Tessary

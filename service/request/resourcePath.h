// What a request path means before anything is looked up. The service resolves a path by its
// names and so reads "/d//f" and "//d/f" as "/d/f"; the caller's rules are matched against the
// path text. So that no spelling of a path slips past a rule written for it, a request carries
// its path in one form only, the one served. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace Tessary {

// Paths must be absolute and must not climb out of, or loop inside, a directory. A NUL byte is
// refused too: the system calls would silently cut the path there.
bool IsPathAllowed(std::string_view path);

// The allowed `path` as it is served: runs of '/' made one. A trailing '/' stays, since it
// names the directory's metadata file rather than a file of that name.
std::string CanonicalResourcePath(std::string_view path);

}  // namespace Tessary

// The path the kernel gives for what a descriptor holds, read back through /proc/self/fd. It
// names the entry as it stands now in this process's view of the mounts, never a link, "." or
// "..": the one way to tell, without a lookup, where a directory opened earlier is today.
// Safe from any thread.
#pragma once

#include <climits>
#include <optional>
#include <string_view>

namespace Tessary {

// What the kernel appends to the path of an entry deleted since it was opened.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// The path read back into `buffer`; unset when it cannot be read (no /proc, too long). One
// system call.
std::optional<std::string_view> ReadBackPath(int descriptor, char (&buffer)[PATH_MAX]);

// Whether `path`, as read back, lies at `root` (read back too, without its trailing '/') or
// beneath it. A path that merely ends like a deleted entry's cannot be told from one, and is
// never beneath anything.
bool IsAtOrBeneath(std::string_view path, std::string_view root);

}  // namespace Tessary

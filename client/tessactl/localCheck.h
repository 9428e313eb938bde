// What "get" can tell before it asks: the service answers a missing resource only after a delay
// of one to five minutes, so a caller who can read the repository itself (root, or a member of
// its group) is told at once which part of the path is missing.
#pragma once

#include <optional>
#include <string>

// Why `resourcePath` cannot exist in the repository that the configuration file and the store
// name, or nothing: it may exist, or this user cannot read the configuration, the store or the
// repository, and then only the service can say.
std::optional<std::string> LocallyMissing(const std::string& resourcePath,
                                          const std::string& configFile);

#pragma once
// Whether the operator running the station may write what a shared station writes.

#include <string>

namespace prov {

// Checks that this user may write the log directory `logDir` and the machine store
// `storeFile` (the file and its directory, or the directory where it would be created).
// Empty when nothing stands in the way, also when a path is missing (start-up creates
// the log directory; a store that cannot be created leaves the port map in memory and
// says so in the log). Otherwise one line for the operator: the path, its owner, group
// and mode, and how an administrator lets this user in (adding them to the path's group).
std::string CheckOperatorAccess(const std::string& logDir, const std::string& storeFile);

}  // namespace prov

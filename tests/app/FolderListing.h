#pragma once

#include <map>
#include <string>

namespace Nobrel::Test {

/// Relative path → content of every file below root (folders as "/"), without
/// the sync folder's own decorations.
using Listing = std::map<std::string, std::string>;

Listing listing(const std::string& root, bool withConflicts = false);
/// One line per entry, for a failure message.
std::string show(const Listing& l);
int countFiles(const Listing& l);
/// The paths of conflict copies below root.
int countConflictCopies(const std::string& root);

} // namespace Nobrel::Test

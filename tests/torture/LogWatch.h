#pragma once

#include <string>
#include <vector>

namespace Nobrel::Torture {

/// Waits until lines containing each of patterns, in that order, are appended
/// to a log file (one the program writes line by line), at most timeoutMs.
/// inotify wakes the wait within a fraction of a millisecond, so that a kill
/// that follows lands inside the step the last line opens, not after it. True
/// when all came.
bool waitForLogLines(const std::string& log, const std::vector<std::string>& patterns, int timeoutMs);

} // namespace Nobrel::Torture

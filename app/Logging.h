#pragma once

#include <string>

namespace Nobrel::Sync {

/// Sends every logger's lines to "syncclient.log" in the data folder: pattern
/// "%H:%M:%S:%i [%I] [%T]:%q: %t" in local time, level trace, a new file after
/// 2 MB with one archived file kept. A log file that exists but cannot be written
/// leaves the program without a log.
void setupLogging(const std::string& dataFolder);

} // namespace Nobrel::Sync

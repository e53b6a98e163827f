#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace Nobrel::Platform::LinuxFileUtil {

/// errno as words, the one place the Linux layer turns it into text.
std::string errnoText(int error);
/// Writes all of data, going on after interruptions; false (errno set) on an
/// error or a write that makes no progress.
bool writeAll(int fd, const void* data, std::size_t size);
/// mkdir -p: the folders it creates get mode; an existing non-folder on the way
/// fails. error (when given) says which folder could not be made.
bool makeFolders(const std::string& path, mode_t mode, std::string* error = nullptr);

} // namespace Nobrel::Platform::LinuxFileUtil

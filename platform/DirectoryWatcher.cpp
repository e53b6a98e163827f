/*
 * Anchors the interface's virtual destructor, through which implementations are destroyed by base
 * pointer.
 */
#include "platform/DirectoryWatcher.h"

namespace Nobrel::Platform {

DirectoryWatcher::~DirectoryWatcher() = default;

} // namespace Nobrel::Platform

/*
 * Defines the data-free change notification's constructor and destructor, both defaulted.
 */
#include "local/DirChangeNotification.h"

namespace Nobrel::Sync {

DirChangeNotification::DirChangeNotification() = default;

DirChangeNotification::~DirChangeNotification() = default;

} // namespace Nobrel::Sync

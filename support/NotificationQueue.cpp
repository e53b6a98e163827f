/*
 * Passes notifications between threads, oldest first, with one mutex guarding both the queue and
 * the embedded flag. Readers poll: taking an item returns at once when none is left.
 */
#include "support/NotificationQueue.h"

namespace Nobrel::System {

NotificationQueue::NotificationQueue() = default;

NotificationQueue::~NotificationQueue() = default;

void NotificationQueue::insertItem(const std::string& title, const std::string& message,
                                   const std::string& extra, bool flag)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Tested under the same lock as the push, so nothing more is queued once embeddedMode(true)
    // has returned.
    if (_embedded)
        return;
    _items.push_back(Item{title, message, extra, flag});
}

bool NotificationQueue::getNextItem(std::string& title, std::string& message, std::string& extra)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_items.empty())
        return false;
    Item& item = _items.front();
    title = std::move(item.title);
    message = std::move(item.message);
    extra = std::move(item.extra);
    _items.pop_front();
    return true;
}

// Items queued before the switch stay and can still be taken.
void NotificationQueue::embeddedMode(bool embedded)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _embedded = embedded;
}

std::size_t NotificationQueue::size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _items.size();
}

} // namespace Nobrel::System

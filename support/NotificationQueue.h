#pragma once

#include <deque>
#include <mutex>
#include <string>

namespace Nobrel::System {

/// Queue of user notifications (balloons). The worker inserts, the GUI thread
/// removes. Safe for concurrent use.
class NotificationQueue
{
public:
    NotificationQueue();
    virtual ~NotificationQueue();

    /// Appends one item. flag is kept for the caller's benefit (the worker passes true).
    void insertItem(const std::string& title, const std::string& message,
                    const std::string& extra, bool flag);

    /// Takes the oldest item; false when there is none.
    bool getNextItem(std::string& title, std::string& message, std::string& extra);

    /// In embedded mode items are dropped instead of queued (no GUI to show them).
    void embeddedMode(bool embedded);

    std::size_t size() const;

private:
    struct Item
    {
        std::string title;
        std::string message;
        std::string extra;
        bool flag;
    };

    mutable std::mutex _mutex;
    std::deque<Item> _items;
    bool _embedded = false;
};

} // namespace Nobrel::System

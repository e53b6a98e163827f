#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Notification.h>

namespace Nobrel::Sync {

/// "Something changed in the sync folder": the only notification on the worker's
/// change queue. Its type alone carries the meaning.
class DirChangeNotification : public Poco::Notification
{
public:
    using Ptr = Poco::AutoPtr<DirChangeNotification>;
    DirChangeNotification();

protected:
    ~DirChangeNotification() override;
};

} // namespace Nobrel::Sync

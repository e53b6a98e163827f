#include "platform/Platform.h"

#include "platform/SystemPlatform.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace Nobrel::Platform {

namespace {

struct Registry
{
    std::mutex mutex;
    std::shared_ptr<Platform> current;
    // Read without the lock: instance() is called for every file of a scan.
    std::atomic<Platform*> fast{nullptr};
    // instance() hands out references, so a replaced instance is kept until the
    // process ends: a caller still holding the old one never touches freed memory.
    std::vector<std::shared_ptr<Platform>> retired;
};

Registry& registry()
{
    static Registry r;
    return r;
}

} // namespace

Platform& Platform::instance()
{
    Registry& r = registry();
    if (Platform* platform = r.fast.load(std::memory_order_acquire))
        return *platform;
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.current)
        r.current = makeSystemPlatform();
    r.fast.store(r.current.get(), std::memory_order_release);
    return *r.current;
}

void Platform::setInstance(std::shared_ptr<Platform> platform)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.current)
        r.retired.push_back(std::move(r.current));
    r.current = std::move(platform);
    r.fast.store(r.current.get(), std::memory_order_release);
}

Platform::~Platform() = default;

} // namespace Nobrel::Platform

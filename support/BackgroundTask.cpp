/*
 * Runs a body on a reusable thread object. _running follows the body, while _started means a
 * thread still has to be joined, so a finished run stays started until the next start, stop or
 * wait.
 */
#include "support/BackgroundTask.h"

#include <Poco/Exception.h>

namespace Nobrel::Misc {

BackgroundTask::BackgroundTask(std::string threadName, std::function<void()> body)
    : _threadName(std::move(threadName)), _body(std::move(body))
{
}

BackgroundTask::~BackgroundTask()
{
    stop();
}

bool BackgroundTask::start()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_running)
        return false;
    if (_started)
    {
        _thread.join();
        _started = false;
    }
    _stopped = false;
    // Set before the thread starts; set afterwards, it could overwrite the false of a body that
    // ended at once.
    _running = true;
    try
    {
        _thread.setName(_threadName);
        _thread.start(*this);
        _started = true;
        return true;
    }
    catch (const Poco::Exception&)
    {
        _running = false;
        return false;
    }
}

// The body must not call this or wait, as its thread would join itself.
void BackgroundTask::stop()
{
    _stopped = true;
    wait();
}

void BackgroundTask::wait()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_started)
        return;
    _thread.join();
    _started = false;
}

void BackgroundTask::run()
{
    // Whatever way the body ends (the thread's own handler logs an exception),
    // the task no longer runs.
    struct Finished
    {
        std::atomic<bool>& running;
        ~Finished() { running = false; }
    } finished{_running};
    _body();
}

} // namespace Nobrel::Misc

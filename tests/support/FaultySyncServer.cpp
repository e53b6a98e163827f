/*
 * Forwards sync calls to an inner server and replaces the answers of chosen calls with failures.
 * Most calls go through pass(), which asks faultFor() whether this one is due to fail; login() and
 * the refreshers handed out by lockRefresher() ask it directly. The mutex covers only the
 * bookkeeping, so a slow inner call on one thread doesn't hold up another.
 */
#include "tests/support/FaultySyncServer.h"

namespace Nobrel::Test {

using namespace Nobrel::Sync;

namespace {

// Keeps a plain reference to its owner, which must outlive it. The count of refreshes lives in the
// owner and so runs on from one refresher to the next.
class FaultyRefresher : public LockRefresher
{
public:
    FaultyRefresher(FaultySyncServer& owner, std::unique_ptr<LockRefresher> inner)
        : _owner(owner), _inner(std::move(inner))
    {
    }

    CallResult refresh() override
    {
        FaultySyncServer::Fault fault;
        const bool failing = _owner.faultFor(FaultySyncServer::Call::Refresh, fault);
        if (failing && !fault.reachesServer)
            return CallResult{fault.status, fault.loginGone, fault.reason};
        // Also runs for a fault with reachesServer set; the inner refresh then takes place and
        // only its result is dropped.
        CallResult result = _inner->refresh();
        return failing ? CallResult{fault.status, fault.loginGone, fault.reason} : result;
    }

private:
    FaultySyncServer& _owner;
    std::unique_ptr<LockRefresher> _inner;
};

} // namespace

FaultySyncServer::FaultySyncServer(std::shared_ptr<SyncServer> inner) : _inner(std::move(inner)) {}

// nth counts from the creation of this object, not from this call: after three uploads, 4 hits the
// next one and 2 no longer hits any. A second fault for the same call and nth replaces the first.
void FaultySyncServer::failOn(Call call, int nth, const Fault& fault)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _faults[call][nth] = fault;
}

void FaultySyncServer::failOn(Call call, int nth)
{
    failOn(call, nth, Fault());
}

// The counts go on, so an nth given later must include the calls already made.
void FaultySyncServer::heal()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _faults.clear();
}

int FaultySyncServer::count(Call call) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _counts.find(call);
    return found == _counts.end() ? 0 : found->second;
}

bool FaultySyncServer::faultFor(Call call, Fault& fault)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const int n = ++_counts[call];
    const auto faults = _faults.find(call);
    if (faults == _faults.end())
        return false;
    // The exact number wins over 0: with faults at 2 and 0, the second call gets the one for 2 and
    // the others the one for 0.
    for (int key : {n, 0})
    {
        const auto found = faults->second.find(key);
        if (found != faults->second.end())
        {
            fault = found->second;
            return true;
        }
    }
    return false;
}

// Result needs the fields status, loginGone and reason; on a fault its other fields keep their
// defaults, even if the inner call filled them in.
template <class Result, class Inner>
Result FaultySyncServer::pass(Call call, Inner&& inner)
{
    Fault fault;
    const bool failing = faultFor(call, fault);
    if (failing && fault.reachesServer)
        inner();
    if (!failing)
        return inner();
    Result result;
    result.status = fault.status;
    result.loginGone = fault.loginGone;
    result.reason = fault.reason;
    return result;
}

LoginState FaultySyncServer::loginState() const
{
    return _inner->loginState();
}

LoginState FaultySyncServer::login()
{
    Fault fault;
    // A failed login leaves the inner state as it is and reports that; the fields of the fault are
    // not used here.
    if (faultFor(Call::Login, fault))
        return _inner->loginState();
    return _inner->login();
}

LockResult FaultySyncServer::lock()
{
    // Capturing by reference is fine, as pass() runs the lambda before it returns or not at all.
    return pass<LockResult>(Call::Lock, [&] { return _inner->lock(); });
}

CallResult FaultySyncServer::unlock()
{
    return pass<CallResult>(Call::Unlock, [&] { return _inner->unlock(); });
}

std::unique_ptr<LockRefresher> FaultySyncServer::lockRefresher()
{
    std::unique_ptr<LockRefresher> inner = _inner->lockRefresher();
    // Null is passed on, since a wrapper around it would crash at its first refresh.
    if (!inner)
        return nullptr;
    return std::make_unique<FaultyRefresher>(*this, std::move(inner));
}

DeltaResult FaultySyncServer::delta(const std::string& statusSet)
{
    return pass<DeltaResult>(Call::Delta, [&] { return _inner->delta(statusSet); });
}

BeginResult FaultySyncServer::beginTransaction()
{
    return pass<BeginResult>(Call::Begin, [&] { return _inner->beginTransaction(); });
}

CallResult FaultySyncServer::endTransaction(const EndTransactionRequest& request)
{
    return pass<CallResult>(Call::End, [&] { return _inner->endTransaction(request); });
}

ChecksumResult FaultySyncServer::checksum(const ServerFile& file, std::int64_t length)
{
    return pass<ChecksumResult>(Call::Checksum, [&] { return _inner->checksum(file, length); });
}

// With reachesServer set the inner download runs, so localFile may have been written although the
// caller is told of a failure.
CallResult FaultySyncServer::download(const ServerFile& file, const std::string& fileName,
                                      const std::string& localFile, std::int64_t rangeStart, std::int64_t maxSize)
{
    return pass<CallResult>(Call::Download,
                            [&] { return _inner->download(file, fileName, localFile, rangeStart, maxSize); });
}

UploadResult FaultySyncServer::upload(const std::string& uploadPath, const std::string& recordFolder,
                                      const std::string& localFile, std::int64_t offset)
{
    return pass<UploadResult>(Call::Upload,
                              [&] { return _inner->upload(uploadPath, recordFolder, localFile, offset); });
}

CallResult FaultySyncServer::skipUpload(const std::string& path, std::int64_t size)
{
    return pass<CallResult>(Call::Skip, [&] { return _inner->skipUpload(path, size); });
}

} // namespace Nobrel::Test

#pragma once

#include "net/SyncServer.h"

#include <map>
#include <memory>
#include <mutex>

namespace Nobrel::Test {

/// A SyncServer that passes every call to another one, except those chosen
/// to fail: by call and by the n-th time it is made. A failure either never
/// reaches the server (the request was lost) or replaces the answer of a
/// call that did (the answer was lost: the server did it, the client cannot
/// know). Safe for the refresher's thread.
class FaultySyncServer : public Sync::SyncServer
{
public:
    enum class Call
    {
        Login,
        Lock,
        Unlock,
        Refresh,
        Delta,
        Begin,
        End,
        Checksum,
        Download,
        Upload,
        Skip
    };

    struct Fault
    {
        Sync::CallStatus status = Sync::CallStatus::Broken;
        bool loginGone = true;
        /// The call still reaches the server; only its answer is replaced.
        bool reachesServer = false;
        std::string reason;
    };

    explicit FaultySyncServer(std::shared_ptr<Sync::SyncServer> inner);

    /// The nth call (from 1) of call fails with fault (default: broken, the
    /// login gone, the server never reached); nth 0: every one.
    void failOn(Call call, int nth, const Fault& fault);
    void failOn(Call call, int nth);
    /// No more failures.
    void heal();
    /// How many times call was made so far.
    int count(Call call) const;

    Sync::LoginState loginState() const override;
    Sync::LoginState login() override;
    Sync::LockResult lock() override;
    Sync::CallResult unlock() override;
    std::unique_ptr<Sync::LockRefresher> lockRefresher() override;
    Sync::DeltaResult delta(const std::string& statusSet) override;
    Sync::BeginResult beginTransaction() override;
    Sync::CallResult endTransaction(const Sync::EndTransactionRequest& request) override;
    Sync::ChecksumResult checksum(const Sync::ServerFile& file, std::int64_t length) override;
    Sync::CallResult download(const Sync::ServerFile& file, const std::string& fileName, const std::string& localFile,
                              std::int64_t rangeStart, std::int64_t maxSize) override;
    Sync::UploadResult upload(const std::string& uploadPath, const std::string& recordFolder,
                              const std::string& localFile, std::int64_t offset) override;
    Sync::CallResult skipUpload(const std::string& path, std::int64_t size) override;

    /// Counts a call; the fault it meets, if any.
    bool faultFor(Call call, Fault& fault);

private:
    /// The inner call unless the fault keeps it away, then the fault's result.
    template <class Result, class Inner>
    Result pass(Call call, Inner&& inner);

    std::shared_ptr<Sync::SyncServer> _inner;
    mutable std::mutex _mutex;
    std::map<Call, std::map<int, Fault>> _faults;
    std::map<Call, int> _counts;
};

} // namespace Nobrel::Test

// The delta and begin transaction answers: any bytes are read into records or
// refused with Nobrel::Exception, never anything else; a delta of another
// protocol version carries no records.
#include "net/SyncMessages.h"
#include "support/Exception.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Nobrel::Sync;
    const std::string body(reinterpret_cast<const char*>(data), size);
    try
    {
        const DeltaResult delta = SyncMessages::readDelta(body);
        check(delta.status == CallStatus::Done || delta.status == CallStatus::Refused);
        check(!delta.loginGone);
        check(delta.protocolVersion == kSyncProtocolVersion || delta.records.empty());
        for (const auto& record : delta.records)
            check(record != nullptr);
    }
    catch (const Nobrel::Exception&)
    {
    }
    try
    {
        const BeginResult begin = SyncMessages::readBegin(body);
        check(begin.status == CallStatus::Done);
        for (const auto& record : begin.stagedRecords)
            check(record != nullptr);
    }
    catch (const Nobrel::Exception&)
    {
    }
    return 0;
}

// One record of a delta payload, as received from the server.
#include "local/FSSyncRecord.h"
#include "support/Exception.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto raw = std::make_shared<Nobrel::Data::RawData>(data, size);
    Nobrel::Sync::FSSyncRecord record;
    try
    {
        record.fromRawData(raw);
    }
    catch (const Nobrel::Exception&)
    {
        return 0;
    }
    // What was accepted writes back and reads back the same.
    Nobrel::Sync::FSSyncRecord again;
    again.fromRawData(record.toRawData());
    if (again.getFullPath() != record.getFullPath() || again.getSize() != record.getSize() ||
        !again.sameStamp(record) || again.getId() != record.getId())
        std::abort();
    return 0;
}

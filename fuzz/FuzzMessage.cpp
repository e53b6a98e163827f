// Binary message form: read must refuse or accept without fault, and what it
// accepts flattens back to the same bytes.
#include "support/Message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Nobrel::Data::Message;

    Message message;
    bool accepted = message.read(data, size);
    check(accepted == static_cast<bool>(Message::fromBytes(data, size)));
    if (!accepted)
    {
        check(message.getName().empty() && message.getRowNames().empty() && !message.getPayload());
        return 0;
    }
    check(message.getRawData() == nullptr || message.getRawDataLen() > 0);
    auto flat = message.flatten();
    check(flat && flat->getTotalBytes() == size);
    check(std::memcmp(flat->getRawData(), data, size) == 0);
    for (const auto& name : message.getRowNames())
        (void)message[name].getNumFields();
    return 0;
}

#pragma once

#include "support/Message.h"

#include <string>

namespace Nobrel::Util {

class MessageUtil
{
public:
    /// A new empty message ("sync", operation).
    static Data::MessagePtr createNewMessage(const std::string& name, const std::string& messageName);
};

} // namespace Nobrel::Util

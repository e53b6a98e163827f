/*
 * Forwards both names to the message's constructor and returns the result under shared ownership.
 */
#include "support/MessageUtil.h"

namespace Nobrel::Util {

Data::MessagePtr MessageUtil::createNewMessage(const std::string& name, const std::string& messageName)
{
    return std::make_shared<Data::Message>(name, messageName);
}

} // namespace Nobrel::Util

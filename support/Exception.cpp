/*
 * Carries an error text both in the standard exception base and as a std::string, and reports
 * failed assertions by throwing it.
 */
#include "support/Exception.h"

namespace Nobrel {

Exception::Exception(const std::string& message)
    : std::runtime_error(message)
    , _message(message)
{
}

Exception::~Exception() = default;

const std::string& Exception::message() const
{
    return _message;
}

void assertionFailed(const std::string& expression, const std::string& source)
{
    throw Exception("Assertion violation: (" + expression + ") in " + source);
}

} // namespace Nobrel

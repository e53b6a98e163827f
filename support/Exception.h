#pragma once

#include <stdexcept>
#include <string>

namespace Nobrel {

/// The support library's error type. Worker steps catch it apart from POCO's
/// exceptions and log message().
class Exception : public std::runtime_error
{
public:
    explicit Exception(const std::string& message);
    ~Exception() override;

    const std::string& message() const;

private:
    std::string _message;
};

/// Throws the internal error of a failed assertion ("num > 0"), naming its source.
[[noreturn]] void assertionFailed(const std::string& expression, const std::string& source);

} // namespace Nobrel

#pragma once

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>

namespace Nobrel {

class RequestDeadline;

/// A view of an answer body that ends at a limit. A server that sends more is
/// not read further: the view ends there and says so, so that no answer can
/// fill the client's memory or keep it reading.
///
/// One reader belongs to one thread; the source must outlive it.
class BoundedReader : public std::streambuf
{
public:
    BoundedReader(std::istream& source, std::size_t limit);

    /// The source had more than limit bytes.
    bool exceeded() const { return _exceeded; }

    /// The whole body of source as text. More than limit bytes is an error: a
    /// Poco::DataException that names what was read. With a deadline, what
    /// arrives earns its time on it (a large answer on a slow link).
    static std::string readAll(std::istream& source, std::size_t limit, const std::string& what,
                               RequestDeadline* deadline = nullptr);
    /// The error of an answer over its limit.
    [[noreturn]] static void refuse(const std::string& what, std::size_t limit);

protected:
    int_type underflow() override;

private:
    std::istream& _source;
    std::size_t _left;
    bool _exceeded = false;
    char _buffer[8192];
};

} // namespace Nobrel

#include "net/LargeFileSeek.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <exception>
#include <string>

namespace Nobrel {

namespace {

constexpr std::int64_t kMaxStep = 2147483647;

template <typename Stream, typename SeekAbsolute, typename SeekRelative>
bool steppedSeek(const char* name, Stream& stream, std::int64_t offset, SeekAbsolute seekAbsolute,
                 SeekRelative seekRelative)
{
    try
    {
        stream.clear();
        seekAbsolute(stream);
        if (stream.fail())
            return false;
        if (offset < 0)
            return false;
        std::int64_t remaining = offset;
        while (remaining != 0)
        {
            const std::int64_t step = remaining <= kMaxStep ? remaining : kMaxStep;
            seekRelative(stream, step);
            if (stream.fail())
                return false;
            remaining -= step;
        }
        return true;
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::get("root").error(std::string(name) + "Exception " + e.displayText());
    }
    catch (const std::exception& e)
    {
        Poco::Logger::get("root").error(std::string(name) + "std::exception " + e.what());
    }
    return false;
}

} // namespace

bool nobrelcbfs_largeFileSeekgOut(std::ostream& out, std::int64_t offset)
{
    return steppedSeek(
        "Nobrel::nobrelcbfs_largeFileSeekgOut", out, offset, [](std::ostream& s) { s.seekp(0, std::ios::beg); },
        [](std::ostream& s, std::int64_t step) { s.seekp(static_cast<std::streamoff>(step), std::ios::cur); });
}

bool nobrelcbfs_largeFileSeekg(std::istream& in, std::int64_t offset)
{
    return steppedSeek(
        "Nobrel::nobrelcbfs_largeFileSeekg", in, offset, [](std::istream& s) { s.seekg(0, std::ios::beg); },
        [](std::istream& s, std::int64_t step) { s.seekg(static_cast<std::streamoff>(step), std::ios::cur); });
}

} // namespace Nobrel

#pragma once

#include <Poco/FileStream.h>
#include <Poco/Net/PartSource.h>

#include <cstdint>
#include <string>

namespace Nobrel {

/// Form part ("application/octet-stream") that streams a file from an offset to
/// its end; the upload resume sends only the part the server lacks.
class OffsetFilePartSource : public Poco::Net::PartSource
{
public:
    /// Opens path and positions it at offset. A missing or unreadable file raises
    /// Poco's file exception; a stream that cannot be positioned raises a
    /// std::runtime_error (not a Poco exception) whose text is the path.
    OffsetFilePartSource(const std::string& path, std::int64_t offset);
    ~OffsetFilePartSource() override;

    /// The file, positioned at the offset.
    std::istream& stream() override;
    /// The last component of the path.
    const std::string& filename() const override;

private:
    std::string _filename;
    Poco::FileInputStream _stream;
};

} // namespace Nobrel

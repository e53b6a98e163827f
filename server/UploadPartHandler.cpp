#include "server/UploadPartHandler.h"

#include "server/PathGuard.h"
#include "support/ScratchBuffer.h"

#include <Poco/Exception.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace Nobrel::Server {

UploadPartHandler::UploadPartHandler(std::string folder, std::int64_t offset, std::int64_t maxEnd,
                                     std::int64_t cutAfter)
    : _folder(std::move(folder)), _offset(offset), _maxEnd(maxEnd), _cutAfter(cutAfter)
{
}

UploadPartHandler::~UploadPartHandler() = default;

UploadPartHandler::Outcome UploadPartHandler::outcome() const
{
    return _outcome;
}

const std::string& UploadPartHandler::path() const
{
    return _path;
}

std::int64_t UploadPartHandler::bytesWritten() const
{
    return _written;
}

std::string UploadPartHandler::reason(Outcome outcome)
{
    switch (outcome)
    {
    case Outcome::Nothing: return "noattachment";
    case Outcome::Stored: return "Succeeded";
    case Outcome::BadName: return "badpath";
    case Outcome::BadOffset: return "badoffset";
    case Outcome::ExtraPart: return "extrapart";
    case Outcome::TooLarge: return "exceededsyncsize";
    case Outcome::Cut: return "cut";
    case Outcome::WriteError: return "writeerror";
    }
    return "error";
}

void UploadPartHandler::fail(Outcome outcome)
{
    _outcome = outcome;
    throw Poco::IOException("upload refused: " + reason(outcome));
}

void UploadPartHandler::handlePart(const Poco::Net::MessageHeader& header, std::istream& stream)
{
    std::string disposition;
    Poco::Net::NameValueCollection params;
    if (header.has("Content-Disposition"))
        Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition"), disposition, params);
    if (params.get("name", "") != "attachment")
    {
        // Not ours: drop it, but not without bound.
        char buffer[4096];
        std::int64_t dropped = 0;
        while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0)
        {
            dropped += stream.gcount();
            if (dropped > MAX_OTHER_PART_BYTES)
                fail(Outcome::TooLarge);
        }
        return;
    }
    if (_outcome != Outcome::Nothing)
        fail(Outcome::ExtraPart);
    std::string fileName = params.get("filename", "");
    if (!PathGuard::isSafeComponent(fileName))
        fail(Outcome::BadName);
    writeAttachment(fileName, stream);
}

void UploadPartHandler::writeAttachment(const std::string& fileName, std::istream& stream)
{
    std::error_code ec;
    fs::create_directories(_folder, ec);
    if (!fs::is_directory(_folder, ec))
        fail(Outcome::WriteError);
    _path = (fs::path(_folder) / fileName).string();
    if (fs::is_directory(fs::symlink_status(_path, ec)))
        fail(Outcome::WriteError);

    std::fstream out;
    if (_offset == 0)
        out.open(_path, std::ios::out | std::ios::binary | std::ios::trunc);
    else
    {
        // A resume continues a staged file; past its end it would leave a hole.
        if (!fs::is_regular_file(_path, ec) || static_cast<std::int64_t>(fs::file_size(_path, ec)) < _offset)
            fail(Outcome::BadOffset);
        out.open(_path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(_offset);
    }
    if (!out)
        fail(Outcome::WriteError);

    Misc::ScratchBuffer buffer(65536);
    bool cut = false;
    while (!cut)
    {
        stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::int64_t got = stream.gcount();
        if (got <= 0)
            break;
        if (_cutAfter >= 0 && _written + got >= _cutAfter)
        {
            got = _cutAfter - _written;
            cut = true;
        }
        if (_maxEnd > 0 && _offset + _written + got > _maxEnd)
        {
            out.close();
            fs::remove(_path, ec);
            fail(Outcome::TooLarge);
        }
        out.write(buffer.data(), static_cast<std::streamsize>(got));
        if (!out)
            fail(Outcome::WriteError);
        _written += got;
    }
    out.close();
    if (out.fail())
        fail(Outcome::WriteError);
    // The staged file ends where this upload's bytes end, also when it was longer.
    fs::resize_file(_path, static_cast<std::uintmax_t>(_offset + _written), ec);
    if (ec)
        fail(Outcome::WriteError);
    if (cut)
        fail(Outcome::Cut);
    _outcome = Outcome::Stored;
}

} // namespace Nobrel::Server

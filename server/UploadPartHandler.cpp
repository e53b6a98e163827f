/*
 * Streams the attachment part of a multipart body straight into a staged file. handlePart picks
 * the part by its "name" parameter and checks the file name, then writeAttachment opens the file,
 * copies it block by block and trims its end. A refusal records its outcome before it throws, so
 * the caller can still read outcome and growth once the multipart reader has unwound. The offset,
 * the size before the upload and the bytes written so far give each write position and the growth
 * limit.
 */
#include "server/UploadPartHandler.h"

#include "server/PathGuard.h"
#include "support/ScratchBuffer.h"

#include <Poco/Exception.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Nobrel::Server {

UploadPartHandler::UploadPartHandler(const NoFollowTree& tree, NoFollowTree::Parts folder, std::int64_t offset,
                                     std::int64_t maxGrowth, std::int64_t cutAfter)
    : _tree(tree), _folder(std::move(folder)), _offset(offset), _maxGrowth(maxGrowth), _cutAfter(cutAfter)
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

std::int64_t UploadPartHandler::maxGrowth() const
{
    return _maxGrowth;
}

std::int64_t UploadPartHandler::growth() const
{
    return _growth;
}

// Growth keeps its value when no file is open, so a refusal before the open reports 0.
void UploadPartHandler::measure()
{
    struct stat st{};
    if (_file.valid() && ::fstat(_file.get(), &st) == 0)
        _growth = static_cast<std::int64_t>(st.st_size) - _before;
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

// Measures before throwing, because the blocks already written stay on disk and count as growth.
void UploadPartHandler::fail(Outcome outcome)
{
    _outcome = outcome;
    measure();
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
        // The last block usually comes up short and fails the stream, so gcount decides whether
        // bytes are still to be counted.
        while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0)
        {
            dropped += stream.gcount();
            if (dropped > MAX_OTHER_PART_BYTES)
                fail(Outcome::TooLarge);
        }
        return;
    }
    // An outcome other than Nothing means an earlier attachment was stored; its file stays on
    // disk, but the request now reports ExtraPart.
    if (_outcome != Outcome::Nothing)
        fail(Outcome::ExtraPart);
    std::string fileName = params.get("filename", "");
    if (!PathGuard::isSafeComponent(fileName))
        fail(Outcome::BadName);
    writeAttachment(fileName, stream);
}

void UploadPartHandler::writeAttachment(const std::string& fileName, std::istream& stream)
{
    FileDescriptor folder = _tree.openFolder(_folder, true);
    if (!folder.valid())
        fail(Outcome::WriteError);
    NoFollowTree::Parts parts = _folder;
    parts.push_back(fileName);
    _path = _tree.display(parts);
    // Only an upload from offset 0 may create the file. Old content is not truncated here, since
    // its size is needed below.
    _file = NoFollowTree::openFileIn(folder, fileName, O_RDWR | (_offset == 0 ? O_CREAT : 0));
    // A resume continues a staged file; a missing one has nothing to build on.
    if (!_file.valid())
        fail(_offset > 0 && errno == ENOENT ? Outcome::BadOffset : Outcome::WriteError);
    struct stat st{};
    if (::fstat(_file.get(), &st) != 0)
        fail(Outcome::WriteError);
    // Growth is counted from this size: with 1500 bytes staged, offset 1000 and 800 bytes to
    // write, the file grows by 300, not 800.
    _before = static_cast<std::int64_t>(st.st_size);
    // Past its end a resume would leave a hole.
    if (_before < _offset)
        fail(Outcome::BadOffset);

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
            // With a cut after 100000 bytes and 65536 written, a second full block shrinks to
            // 34464. An upload of exactly the cut length is cut too.
            got = _cutAfter - _written;
            cut = true;
        }
        // Refused before a byte past the limit reaches the disk.
        if (_maxGrowth >= 0 && _offset + _written + got - _before > _maxGrowth)
        {
            ::unlinkat(folder.get(), fileName.c_str(), 0);
            _file = FileDescriptor();
            // The whole staged file is gone, including bytes from earlier uploads, so growth is
            // minus its old size.
            _growth = -_before;
            _outcome = Outcome::TooLarge;
            throw Poco::IOException("upload refused: " + reason(Outcome::TooLarge));
        }
        // pwrite may take fewer bytes than asked, so the rest is written again from where it
        // stopped; _written moves on only after the full block.
        for (std::int64_t done = 0; done < got;)
        {
            ssize_t n = ::pwrite(_file.get(), buffer.data() + done, static_cast<std::size_t>(got - done),
                                 static_cast<off_t>(_offset + _written + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail(Outcome::WriteError);
            done += n;
        }
        _written += got;
    }
    // The staged file ends where this upload's bytes end, also when it was longer.
    if (::ftruncate(_file.get(), static_cast<off_t>(_offset + _written)) != 0)
        fail(Outcome::WriteError);
    // Must follow the truncation: 800 bytes at offset 0 over a 1500 byte file give a growth of
    // -700.
    measure();
    // Reported only now, so a cut upload leaves a file that ends exactly at the cut and can be
    // resumed.
    if (cut)
        fail(Outcome::Cut);
    _outcome = Outcome::Stored;
}

} // namespace Nobrel::Server

#pragma once

#include <Poco/Net/PartHandler.h>

#include <cstdint>
#include <string>

namespace Nobrel::Server {

/// Writes the "attachment" part of an upload into a staging folder, at the
/// upload's offset, as the bytes arrive: an interrupted upload leaves the bytes
/// received so far, which is what a resumed upload builds on. The file ends
/// where the upload's bytes end. The part's file name must be one safe path
/// component. On any refusal it throws a Poco exception so that the multipart
/// reader stops reading; outcome() says why. One object serves one request.
class UploadPartHandler : public Poco::Net::PartHandler
{
public:
    enum class Outcome
    {
        Nothing,    ///< no attachment part seen
        Stored,     ///< the attachment was written
        BadName,    ///< the part's file name is not a safe component
        BadOffset,  ///< the offset lies beyond the staged file's end
        ExtraPart,  ///< more than one attachment
        TooLarge,   ///< the file would pass the size limit
        Cut,        ///< stopped on purpose after the cut-after bytes (fault switch)
        WriteError, ///< the staging file could not be written
    };

    /// Bytes of parts other than the attachment that are read and dropped, at most.
    static constexpr std::int64_t MAX_OTHER_PART_BYTES = 65536;

    /// folder: the confined staging folder (created when missing); maxEnd: the
    /// staged file may not grow past it (0: no limit); cutAfter: stop after this
    /// many bytes of content (negative: never).
    UploadPartHandler(std::string folder, std::int64_t offset, std::int64_t maxEnd, std::int64_t cutAfter);
    ~UploadPartHandler() override;

    void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override;

    Outcome outcome() const;
    /// The staged file written, once a part named one.
    const std::string& path() const;
    std::int64_t bytesWritten() const;

    /// The short reason an upload answer carries for an outcome.
    static std::string reason(Outcome outcome);

private:
    [[noreturn]] void fail(Outcome outcome);
    void writeAttachment(const std::string& fileName, std::istream& stream);

    std::string _folder;
    std::int64_t _offset;
    std::int64_t _maxEnd;
    std::int64_t _cutAfter;
    Outcome _outcome = Outcome::Nothing;
    std::string _path;
    std::int64_t _written = 0;
};

} // namespace Nobrel::Server

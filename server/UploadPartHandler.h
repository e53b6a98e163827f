#pragma once

#include "server/NoFollowTree.h"

#include <Poco/Net/PartHandler.h>

#include <cstdint>
#include <string>

namespace Nobrel::Server {

/// Writes the "attachment" part of an upload into a staging folder, at the
/// upload's offset, as the bytes arrive: an interrupted upload leaves the bytes
/// received so far, which is what a resumed upload builds on. The file ends
/// where the upload's bytes end. The part's file name must be one safe path
/// component; the folder and the file are reached through the tree, so a link
/// planted on the way is refused, never followed. On any refusal it throws a Poco exception so that the multipart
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
        TooLarge,   ///< the staged bytes would pass their limit
        Cut,        ///< stopped on purpose after the cut-after bytes (fault switch)
        WriteError, ///< the staging file could not be written
    };

    /// Bytes of parts other than the attachment that are read and dropped, at most.
    static constexpr std::int64_t MAX_OTHER_PART_BYTES = 65536;

    /// folder: the confined staging folder in tree (created when missing);
    /// maxGrowth: the bytes the staged file may grow by, counted from its size
    /// before this upload, checked before they are written (negative: no limit);
    /// cutAfter: stop after this many bytes of content (negative: never).
    UploadPartHandler(const NoFollowTree& tree, NoFollowTree::Parts folder, std::int64_t offset,
                      std::int64_t maxGrowth, std::int64_t cutAfter);
    ~UploadPartHandler() override;

    void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override;

    Outcome outcome() const;
    /// The staged file written (for log lines), once a part named one.
    const std::string& path() const;
    std::int64_t bytesWritten() const;
    std::int64_t maxGrowth() const;
    /// How much the staged file grew (negative: shrank) by this upload.
    std::int64_t growth() const;

    /// The short reason an upload answer carries for an outcome.
    static std::string reason(Outcome outcome);

private:
    [[noreturn]] void fail(Outcome outcome);
    void writeAttachment(const std::string& fileName, std::istream& stream);

    /// growth from the file's size now.
    void measure();

    const NoFollowTree& _tree;
    NoFollowTree::Parts _folder;
    std::int64_t _offset;
    std::int64_t _maxGrowth;
    std::int64_t _cutAfter;
    Outcome _outcome = Outcome::Nothing;
    std::string _path;
    FileDescriptor _file;
    std::int64_t _before = 0;
    std::int64_t _written = 0;
    std::int64_t _growth = 0;
};

} // namespace Nobrel::Server

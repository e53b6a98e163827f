#pragma once

#include "support/ScratchBuffer.h"

#include <Poco/Net/PartHandler.h>

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <string>

namespace Nobrel::Server {

/// Reads a multipart/form-data body in large blocks and hands every part that
/// names a file to a part handler, as a stream that ends at the part's
/// boundary. Parts without a file name (form fields) are read and dropped
/// within a bound. POCO's own reader looks at the body a byte at a time, which
/// cost the server as much as writing an upload to disk.
///
/// read() throws Poco::Net::MultipartException for a body that is not
/// multipart, breaks a limit or ends before its closing boundary (after the
/// handler has had the bytes of a cut part), and passes on whatever the handler
/// throws. One object reads one body.
class MultipartBodyReader
{
public:
    static constexpr std::size_t MAX_PARTS = 16;
    static constexpr std::size_t MAX_HEADER_BYTES = 16384;
    static constexpr std::size_t MAX_SKIPPED_BYTES = 65536; ///< preamble, or one field's value
    static constexpr std::size_t DEFAULT_BLOCK = 262144;

    /// blockSize: bytes read from the body at a time (small values test the edges).
    MultipartBodyReader(std::istream& body, const std::string& contentType, std::size_t blockSize = DEFAULT_BLOCK);
    ~MultipartBodyReader();
    MultipartBodyReader(const MultipartBodyReader&) = delete;
    MultipartBodyReader& operator=(const MultipartBodyReader&) = delete;

    void read(Poco::Net::PartHandler& handler);

    /// The boundary a multipart/form-data content type names; empty when it is
    /// not one or its boundary is not valid (1 to 70 characters).
    static std::string boundaryOf(const std::string& contentType);

private:
    class PartBuffer;

    /// CR LF "--" boundary; empty without a valid boundary.
    static std::string delimiterOf(const std::string& contentType);

    /// Reads more of the body behind what is held; false at its end.
    bool fill();
    /// Holds at least count bytes from the read position; false at the body's end.
    bool hold(std::size_t count);
    /// Where the next delimiter starts at or after from; npos when not held.
    std::size_t findDelimiter(std::size_t from) const;
    /// Drops bytes up to and including the next delimiter, at most limit of them.
    void skipPastDelimiter(std::size_t limit, const char* what);
    /// After a delimiter: true for the closing one, false when a part follows
    /// (its header line break consumed).
    bool closingDelimiter();
    std::string readHeaderBlock();

    std::istream& _body;
    std::string _delimiter; ///< CR LF "--" boundary
    std::size_t _block;
    Misc::ScratchBuffer _buffer;
    std::size_t _begin = 0;
    std::size_t _end = 0;
    bool _bodyEnded = false;
};

} // namespace Nobrel::Server

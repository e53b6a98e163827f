/*
 * Moves file bytes for an account and answers questions about them: ranged downloads of committed
 * files, checksums of byte ranges, uploads into a staging folder, and a test whether a staged file
 * has the expected size. Each request needs a session, and a path from the query is turned into
 * checked parts by the AccountStore before a file is opened. An upload reserves room first,
 * streams its body through UploadPartHandler and ends the reservation however it finishes. An
 * interrupted transfer can go on through the Range header for downloads and the Offset header for
 * uploads.
 */
#include "server/TransferHandler.h"

#include "server/ChunkedBodyReader.h"
#include "server/MultipartBodyReader.h"
#include "server/PathGuard.h"
#include "server/UploadPartHandler.h"
#include "server/XmlAnswer.h"
#include "support/ScratchBuffer.h"
#include "support/Util.h"

#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

// Answers:
//   downloadfile  the file's bytes: 200, or 206 with Content-Range for a Range;
//                 416 for a range past the end; 404 <command> "notfound"; 400
//                 "badpath" unless filepath is "files/<path>" (the delta's base path).
//   getchecksum   <command><result>true</result><message>SHA-256 hex</message></command>
//                 of bytes start..start+length of the committed file (download=1,
//                 fullpath "files/<path>") or of the client's staged upload
//                 (download=0, fullpath relative to its staging folder); result
//                 false "nochecksum" when the file is missing or shorter.
//   upload        200 with "Succeeded" (XML command result 1); a refusal answers
//                 "<!-- MESSAGE: reason -->" and a command result 0, with 400
//                 (bad path, name, offset, body), 413 (exceededsyncsize) or 500.
//                 No refusal text contains the letters the client takes for success.
//   skipupload    <command> result true when the client's staged file at fullpath
//                 has exactly size bytes, else false "notstaged".

namespace Nobrel::Server {

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Server");
}

// The parse alone would let a sign through: "-0" becomes 0 and passes the test for negative
// values, so the loop demands digits only. Empty text and numbers past 64 bits fail, and out keeps
// its old value on failure.
bool parseCount(const std::string& text, std::int64_t& out)
{
    Poco::Int64 value = 0;
    if (text.empty() || !Poco::NumberParser::tryParse64(text, value) || value < 0)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    out = value;
    return true;
}

void sendUploadAnswer(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                      const std::string& reason)
{
    std::string body = status == Poco::Net::HTTPResponse::HTTP_OK
                           ? XmlAnswer::command("1", reason)
                           : "<!-- MESSAGE: " + reason + " -->\n" + XmlAnswer::command("0", reason);
    response.setStatusAndReason(status);
    response.setContentType("text/xml; charset=utf-8");
    response.setContentLength64(static_cast<Poco::Int64>(body.size()));
    response.send() << body;
}

} // namespace

TransferHandler::TransferHandler(ServerContext& context, std::string route) : HandlerBase(context, std::move(route))
{
}

TransferHandler::~TransferHandler() = default;

void TransferHandler::handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    AccountStore* account = requireSession(request, response);
    if (!account)
        return;
    if (_route == "/core/downloadfile")
        download(*account, request, response);
    else if (_route == "/app/sync/getchecksum")
        checksum(*account, response);
    else if (_route == "/upload")
        upload(*account, request, response);
    else
        skipUpload(*account, response);
}

// Here -1 stands for no cut. Download and upload each ask once and keep the number for the whole
// transfer.
std::int64_t TransferHandler::cutLimit()
{
    FaultSwitches& faults = _context.faults();
    return faults.takeCut() ? faults.cutAfterBytes : -1;
}

// First and last are inclusive and set only for Partial. With size 1000, "bytes=200-299" gives 200
// to 299, "bytes=-300" gives 700 to 999, "bytes=990-2000" gives 990 to 999, and "bytes=1000-" is
// unsatisfiable. A header it cannot read counts as Whole, so the client gets the full file rather
// than an error.
TransferHandler::RangeResult TransferHandler::parseRange(const std::string& header, std::int64_t size,
                                                         std::int64_t& first, std::int64_t& last)
{
    std::string value = Poco::trim(header);
    // On a shorter header substr returns what there is and the comparison fails, so the substr(6)
    // below cannot throw.
    if (Poco::icompare(value.substr(0, 6), "bytes=") != 0)
        return RangeResult::Whole;
    std::string rangeSet = Poco::trim(value.substr(6));
    std::size_t dash = rangeSet.find('-');
    if (rangeSet.find(',') != std::string::npos || dash == std::string::npos)
        return RangeResult::Whole;
    std::string from = Poco::trim(rangeSet.substr(0, dash));
    std::string to = Poco::trim(rangeSet.substr(dash + 1));
    std::int64_t a = 0;
    std::int64_t b = 0;
    if (from.empty())
    {
        // A suffix: the last b bytes.
        if (!parseCount(to, b))
            return RangeResult::Whole;
        if (b == 0 || size == 0)
            return RangeResult::Unsatisfiable;
        // A suffix longer than the file means all of it: 500 bytes asked of 100 start at 0.
        first = b >= size ? 0 : size - b;
        last = size - 1;
        return RangeResult::Partial;
    }
    if (!parseCount(from, a) || (!to.empty() && !parseCount(to, b)))
        return RangeResult::Whole;
    // This has to come before the size test: "bytes=900-100" on a 500-byte file is answered as
    // Whole, not as out of range.
    if (!to.empty() && b < a)
        return RangeResult::Whole;
    if (a >= size)
        return RangeResult::Unsatisfiable;
    first = a;
    last = (to.empty() || b >= size) ? size - 1 : b;
    return RangeResult::Partial;
}

void TransferHandler::download(AccountStore& account, Poco::Net::HTTPServerRequest& request,
                               Poco::Net::HTTPServerResponse& response)
{
    NoFollowTree::Parts path;
    if (!account.committedPath(query("filepath"), path))
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, XmlAnswer::command("false", "badpath"));
        return;
    }
    std::int64_t size = 0;
    FileDescriptor in = account.openCommitted(path, size);
    if (!in.valid())
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, XmlAnswer::command("false", "notfound"));
        return;
    }
    std::int64_t first = 0;
    std::int64_t last = size - 1;
    RangeResult range = RangeResult::Whole;
    if (request.has("Range") && !_context.faults().ignoreRange)
        range = parseRange(request.get("Range"), size, first, last);
    response.set("Accept-Ranges", "bytes");
    if (range == RangeResult::Unsatisfiable)
    {
        response.set("Content-Range", "bytes */" + std::to_string(size));
        sendXml(response, Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE,
                XmlAnswer::command("false", "badrange"));
        return;
    }
    if (range == RangeResult::Partial)
    {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
        response.set("Content-Range",
                     "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    }
    else
    {
        first = 0;
        last = size - 1;
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    }
    // Both ends count, hence the 1: 200 to 299 is 100 bytes. An empty file has last = -1 and so
    // length 0, and the loop sends nothing.
    const std::int64_t length = last - first + 1;
    const std::int64_t cut = cutLimit();
    response.setContentType("application/octet-stream");
    // The full length is announced even if a cut is due, so the client can tell that the body
    // ended early.
    response.setContentLength64(length);
    std::ostream& out = response.send();
    Misc::ScratchBuffer buffer(65536);
    std::int64_t sent = 0;
    while (sent < length)
    {
        // Each block is capped by the buffer, the rest of the range and the cut. With length
        // 200000 and cut 100000, full reads bring 65536 and then 34464 bytes; after that want is 0
        // and the connection is cut.
        std::int64_t want = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), length - sent);
        if (cut >= 0)
            want = std::min(want, cut - sent);
        if (want <= 0)
        {
            out.flush();
            cutConnection(request);
        }
        // pread takes its position from first + sent, so after a short read or an EINTR the next
        // read goes on at the right byte.
        ssize_t got = ::pread(in.get(), buffer.data(), static_cast<std::size_t>(want), static_cast<off_t>(first + sent));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // the file shrank under us; the client sees a short body
        out.write(buffer.data(), static_cast<std::streamsize>(got));
        // The headers are already out, so a failed write leaves no way to report an error.
        if (!out)
            return;
        sent += got;
    }
    if (cut >= 0 && sent >= cut && sent < length)
    {
        out.flush();
        cutConnection(request);
    }
}

void TransferHandler::checksum(AccountStore& account, Poco::Net::HTTPServerResponse& response)
{
    const bool committed = query("download") == "1";
    NoFollowTree::Parts path;
    bool confined = committed ? account.committedPath(query("fullpath"), path)
                              : account.stagedPath(query("name"), query("fullpath"), path);
    if (!confined)
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, XmlAnswer::command("false", "badpath"));
        return;
    }
    std::int64_t start = 0;
    std::int64_t length = 0;
    // start may be left out and is then 0, but a start that is present must parse; length is
    // required.
    if ((hasQuery("start") && !parseCount(query("start"), start)) || !parseCount(query("length"), length))
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, XmlAnswer::command("false", "badrequest"));
        return;
    }
    // The sum is taken of the file the descriptor holds: its /proc name reopens
    // that very file, never a path a link could redirect.
    FileDescriptor file = account.tree().openFile(path, O_RDONLY);
    std::string sum;
    // The descriptor has to stay open during the sum, since its /proc name exists only as long as
    // it does. A failure is a 200 with a false result.
    if (!file.valid() || !Util::getFileCRC("/proc/self/fd/" + std::to_string(file.get()), sum, start, length))
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("false", "nochecksum"));
        return;
    }
    sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command("true", sum));
}

void TransferHandler::skipUpload(AccountStore& account, Poco::Net::HTTPServerResponse& response)
{
    NoFollowTree::Parts path;
    if (!account.stagedPath(query("name"), query("fullpath"), path))
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, XmlAnswer::command("false", "badpath"));
        return;
    }
    std::int64_t size = 0;
    if (!parseCount(query("size"), size))
    {
        sendXml(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, XmlAnswer::command("false", "badrequest"));
        return;
    }
    // Only sizes are compared. The starting -1 cannot match, as parseCount refuses negative
    // numbers, and a size of 0 matches an empty staged file.
    std::int64_t stagedSize = -1;
    bool staged = account.fileSize(path, stagedSize) && stagedSize == size;
    sendXml(response, Poco::Net::HTTPResponse::HTTP_OK, XmlAnswer::command(staged ? "true" : "false", staged ? "" : "notstaged"));
}

void TransferHandler::upload(AccountStore& account, Poco::Net::HTTPServerRequest& request,
                             Poco::Net::HTTPServerResponse& response)
{
    NoFollowTree::Parts folder;
    if (!account.uploadFolder(query("path"), folder))
    {
        drainBody(request, response);
        sendUploadAnswer(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "badpath");
        return;
    }
    std::int64_t offset = 0;
    if (request.has("Offset") && !parseCount(Poco::trim(request.get("Offset")), offset))
    {
        drainBody(request, response);
        sendUploadAnswer(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "badoffset");
        return;
    }
    // beginUpload reserves room and its result becomes the part handler's growth limit. From here
    // on the reservation must be ended, which the guard below does.
    UploadPartHandler parts(account.tree(), folder, offset, account.beginUpload(folder), cutLimit());
    // The reservation ends on every way out, the cut fault's throw included.
    struct UploadEnd
    {
        AccountStore& account;
        const NoFollowTree::Parts& folder;
        std::int64_t reserved;
        // Asked at the end, when the growth is final. The guard is declared after parts and so
        // destroyed before it, which keeps this reference valid.
        const UploadPartHandler& parts;
        bool ended = false;
        void now()
        {
            // The cut path calls now() early and the destructor calls it again; the flag keeps the
            // room from being given back twice.
            if (!ended)
                account.endUpload(folder, reserved, parts.growth());
            ended = true;
        }
        ~UploadEnd() { now(); }
    } end{account, folder, parts.maxGrowth(), parts};
    // A chunked body is read straight from the connection in large blocks; the
    // connection then closes after the answer (it may have read past the body).
    auto* direct = request.getChunkedTransferEncoding()
                       ? dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request)
                       : nullptr;
    // The stream reads through the reader, so the reader is declared first and destroyed last.
    std::unique_ptr<ChunkedBodyReader> chunked;
    std::unique_ptr<std::istream> chunkedStream;
    if (direct != nullptr)
    {
        chunked = std::make_unique<ChunkedBodyReader>(direct->session());
        chunkedStream = std::make_unique<std::istream>(chunked.get());
        // Set before any answer is sent, because the connection header goes out with it.
        response.setKeepAlive(false);
    }
    std::istream& in = direct != nullptr ? *chunkedStream : request.stream();
    // The rest (an epilogue, the chunked end, or what a refusal left) is read
    // too: closing a connection with bytes unread resets it, and the client
    // could lose the answer.
    auto drain = [&] {
        if (direct != nullptr)
            drainBody(in, response);
        else
            drainBody(request, response);
    };
    try
    {
        MultipartBodyReader body(in, request.getContentType());
        body.read(parts);
        // The rest is read before failed() is asked, since a broken chunk may lie after the last
        // part. The throw then takes the common refusal path below.
        drain();
        if (chunked && chunked->failed())
            throw Poco::Net::MessageException("malformed chunked body");
    }
    catch (const Poco::Exception& e)
    {
        // Tested first, as a cut connection gets neither a drain nor an answer.
        if (parts.outcome() == UploadPartHandler::Outcome::Cut)
        {
            // Before the cut: a client that resumes at once must find the
            // room this upload held free again.
            end.now();
            cutConnection(request);
        }
        drain();
        UploadPartHandler::Outcome outcome = parts.outcome();
        // With these two outcomes the part handler itself refused nothing, so the exception came
        // from reading the body. A file already stored is still answered as a failure when the
        // rest of the body is malformed.
        if (outcome == UploadPartHandler::Outcome::Nothing || outcome == UploadPartHandler::Outcome::Stored)
        {
            logger().information("Upload body unreadable: " + e.displayText());
            sendUploadAnswer(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "badrequest");
            return;
        }
        if (outcome == UploadPartHandler::Outcome::TooLarge)
            logger().information("Account " + account.config().name + ": upload into " + PathGuard::join(folder) +
                                 " refused: more than the quota or staging limit leaves (" +
                                 std::to_string(parts.maxGrowth()) + " bytes)");
        // Too little room gives 413 and a failed write 500; what remains, such as a bad name or
        // offset, is the client's error and gives 400.
        auto status = outcome == UploadPartHandler::Outcome::TooLarge
                          ? Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE
                          : outcome == UploadPartHandler::Outcome::WriteError
                                ? Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR
                                : Poco::Net::HTTPResponse::HTTP_BAD_REQUEST;
        sendUploadAnswer(response, status, UploadPartHandler::reason(outcome));
        return;
    }
    // Reading to the end without an exception is not enough: success is reported only when the
    // outcome is Stored.
    if (parts.outcome() != UploadPartHandler::Outcome::Stored)
    {
        sendUploadAnswer(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, UploadPartHandler::reason(parts.outcome()));
        return;
    }
    sendUploadAnswer(response, Poco::Net::HTTPResponse::HTTP_OK, "Succeeded");
}

} // namespace Nobrel::Server

// The transfer half of NobrelConnector: ranged download and offset upload.
#include "net/NobrelConnector.h"

#include "net/BoundedReader.h"
#include "net/ChunkedSocketWriter.h"
#include "net/DeadlineSession.h"
#include "net/LargeFileSeek.h"
#include "net/OffsetFilePartSource.h"
#include "net/RateLimiter.h"
#include "net/QueryEncoding.h"
#include "platform/Platform.h"
#include "support/Timing.h"
#include "platform/PathText.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/FilePartSource.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace Nobrel {

namespace {

const std::size_t kCopyBufferSize = 8192;
const std::size_t kWriteBatchSize = 1 << 20;
const std::int64_t kWritebackEvery = 32 << 20;
// The upload answer is a short text; a server that sends more is not read
// further, so it cannot fill the client's memory.
const std::size_t kMaxUploadAnswerBytes = 1024 * 1024;

Poco::Logger& rootLogger()
{
    return Poco::Logger::get("root");
}

/// Opens localFile for writing at offset (kept, missing one created) or from 0
/// (created or emptied) when offset is negative.
bool openForWriting(std::ofstream& out, const std::string& localFile, std::int64_t offset)
{
    if (offset < 0)
    {
        out.open(Platform::pathOf(localFile), std::ios::out | std::ios::trunc | std::ios::binary);
        return out.is_open();
    }
    out.open(Platform::pathOf(localFile), std::ios::in | std::ios::out | std::ios::binary);
    if (!out.is_open())
    {
        out.clear();
        out.open(Platform::pathOf(localFile), std::ios::out | std::ios::binary);
    }
    return out.is_open() && nobrelcbfs_largeFileSeekgOut(out, offset);
}

/// Holds a transfer to the user's rate limit (none without a limiter); the
/// wait adds to the request's deadline. Throws when cancel ends the wait.
void throttle(RateLimiter* limiter, const std::atomic<bool>* cancel, RequestDeadline* deadline, std::int64_t bytes)
{
    if (!limiter)
        return;
    if (!limiter->acquire(static_cast<std::size_t>(bytes), cancel, [deadline](std::int64_t micros) {
            if (deadline)
                deadline->allowTime(micros);
        }))
        throw Poco::Net::ConnectionAbortedException("the transfer was paused");
}

/// Copies at most limit bytes (negative: no limit) in blocks of
/// kCopyBufferSize, written a batch at a time: a write per block would cost more
/// system calls than the network reads themselves. Each block earns the
/// transfer time on its deadline.
std::streamsize copyInBatches(std::istream& in, std::ostream& out, std::int64_t limit, RequestDeadline* deadline,
                              RateLimiter* limiter, const std::atomic<bool>* cancel)
{
    std::vector<char> batch;
    char block[kCopyBufferSize];
    std::streamsize copied = 0;
    auto wanted = [&] {
        return static_cast<std::streamsize>(
            limit < 0 ? sizeof block : std::min<std::int64_t>(sizeof block, limit - copied));
    };
    while (wanted() > 0 && (in.read(block, wanted()) || in.gcount() > 0))
    {
        batch.insert(batch.end(), block, block + in.gcount());
        copied += in.gcount();
        if (deadline)
            deadline->allowFor(in.gcount());
        throttle(limiter, cancel, deadline, in.gcount());
        if (batch.size() >= kWriteBatchSize)
        {
            if (!out.write(batch.data(), static_cast<std::streamsize>(batch.size())))
                return copied;
            batch.clear();
        }
    }
    out.write(batch.data(), static_cast<std::streamsize>(batch.size()));
    return copied;
}

/// A body of known length read straight from the connection in large pieces:
/// POCO's body stream receives 4 KiB at a time, a system call each, which held
/// a download to half the rate of other clients. Bytes the session already read
/// past the header come first. Stops early on a closed connection (the caller
/// sees the short count); a time-out throws.
std::streamsize copyFromSocket(Poco::Net::HTTPClientSession& session, std::int64_t length, std::ofstream& out,
                               const std::string& localFile, RequestDeadline* deadline, RateLimiter* limiter,
                               const std::atomic<bool>* cancel)
{
    Poco::Buffer<char> buffered(0);
    session.drainBuffer(buffered);
    std::int64_t copied = std::min<std::int64_t>(static_cast<std::int64_t>(buffered.size()), length);
    if (copied > 0 && !out.write(buffered.begin(), static_cast<std::streamsize>(copied)))
        return static_cast<std::streamsize>(copied);
    // Sized to the body: a megabyte cleared for every small file costs more
    // than its transfer.
    std::vector<char> piece(static_cast<std::size_t>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(static_cast<std::int64_t>(kWriteBatchSize), length - copied))));
    while (copied < length)
    {
        const int wanted = static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), length - copied));
        const int got = session.socket().receiveBytes(piece.data(), wanted);
        if (got <= 0)
            break;
        copied += got;
        if (deadline)
            deadline->allowFor(got);
        throttle(limiter, cancel, deadline, got);
        if (!out.write(piece.data(), got))
            break;
        // The disk writes along with the network: the sync that makes the
        // download durable then has little left to do.
        if (copied / kWritebackEvery != (copied - got) / kWritebackEvery && out.flush())
            Platform::Platform::instance().startWriteback(localFile);
    }
    return static_cast<std::streamsize>(copied);
}

} // namespace

bool NobrelConnector::downloadFile(const std::string& remotePath, const std::string& fileName,
                                   const std::string& localFile, const std::string& app, std::int64_t rangeStart,
                                   std::int64_t rangeEnd, std::int64_t maxSize)
{
    Poco::Logger& logger = rootLogger();
    const std::string prefix = "Nobrel::NobrelConnector::downloadFile";
    try
    {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(Timing::current().connectorTimeoutSec);
        if (!_loggedIn)
        {
            logger.error(prefix + " : Not authenticated. Cannot get download file");
            return false;
        }
        logger.debug(prefix + " : Downloading file [" + fileName + "] in path [" + remotePath + "] to [" + localFile +
                     "]");
        std::string uri = "/core/downloadfile?filepath=" + encodeQueryValue(remotePath) +
                          "&filename=" + encodeQueryValue(fileName);
        if (!app.empty())
            uri += "&app=" + app;
        logger.trace(prefix + " : " + uri);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        prepareGetRequest(request, uri);
        // Any negative bound counts as absent, not only -1.
        if (rangeStart >= 0 || rangeEnd >= 0)
        {
            std::string range = "bytes=";
            if (rangeStart >= 0)
                range += std::to_string(rangeStart);
            range += "-";
            if (rangeEnd >= 0)
                range += std::to_string(rangeEnd);
            request.set("Range", range);
        }
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);

        const Poco::Net::HTTPResponse::HTTPStatus status = response.getStatus();
        if (status == Poco::Net::HTTPResponse::HTTP_OK || status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT)
        {
            // The file ends at its record's size: a body that would go past it
            // is cut there, and the download fails.
            const std::int64_t limit =
                maxSize < 0 ? -1 : std::max<std::int64_t>(0, maxSize - std::max<std::int64_t>(0, rangeStart));
            const bool fixedLength = response.hasContentLength() && !response.getChunkedTransferEncoding();
            const std::int64_t announced = fixedLength ? response.getContentLength64() : -1;
            std::ofstream out;
            if (!openForWriting(out, localFile, rangeStart))
            {
                logger.error(prefix + ": Unable to create file for writing:  " + localFile);
                return false;
            }
            RequestDeadline* deadline = DeadlineAware::of(*session);
            const std::streamsize copied =
                fixedLength ? copyFromSocket(*session, limit < 0 ? announced : std::min(announced, limit), out, localFile,
                                             deadline, _downloadLimiter.get(), _cancel)
                            : copyInBatches(body, out, limit, deadline, _downloadLimiter.get(), _cancel);
            const bool oversized =
                limit >= 0 && (fixedLength ? announced > limit
                                           : copied == limit && body.peek() != std::char_traits<char>::eof());
            out.close();
            // A cut connection or a full disk must not pass for a complete file.
            if (out.fail())
            {
                logger.error(prefix + " : Unable to write file " + localFile);
                return false;
            }
            if (oversized)
            {
                logger.error(prefix + " : The server sent more than the " + std::to_string(limit) +
                             " bytes expected for " + localFile + "; cut there");
                return false;
            }
            if (deadline && deadline->expired())
            {
                logger.error(prefix + " : Download of " + localFile + " ended at its deadline: " +
                             std::to_string(copied) + " bytes received");
                return false;
            }
            if (body.bad() || (response.hasContentLength() && copied < response.getContentLength64()))
            {
                logger.error(prefix + " : Incomplete download of " + localFile + ": " + std::to_string(copied) +
                             " bytes received");
                return false;
            }
            return true;
        }
        Poco::NullOutputStream discard;
        if (status == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED)
            logger.error(prefix + " : Invalid Credentials");
        else
            logger.error(prefix + " : Bad HTTP Status");
        Poco::StreamCopier::copyStream(body, discard, kCopyBufferSize);
        return false;
    }
    catch (const Poco::Exception& e)
    {
        logger.error(prefix + " : [" + e.displayText() + "] with message [" + e.message() + "]");
    }
    return false;
}

bool NobrelConnector::uploadFile(const std::string& remoteFolder, const std::string& localFile,
                                 const std::string& app, std::int64_t offset)
{
    Poco::Logger& logger = rootLogger();
    const std::string prefix = "Nobrel::NobrelConnector::uploadFile";
    _lastUploadFailure.clear();
    try
    {
        std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(Timing::current().uploadTimeoutSec);
        if (!_loggedIn)
        {
            logger.error(prefix + " : Not authenticated. Cannot upload file");
            return false;
        }
        // The file's bytes earn their time on the deadline up front.
        std::int64_t toSend = 0;
        {
            std::ifstream file(Platform::pathOf(localFile), std::ios::binary | std::ios::ate);
            if (file)
                toSend = static_cast<std::int64_t>(file.tellg()) - std::max<std::int64_t>(0, offset);
        }
        logger.information(prefix + " : Upload file [" + localFile + "] to [" + remoteFolder + "]");
        const std::string uri =
            "/upload?appname=" + app + "&path=" + encodeQueryValue(remoteFolder) + "&expandzip=0";
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        preparePostRequest(request, uri);
        request.set("Offset", offset == -1 ? std::string("0") : std::to_string(offset));

        Poco::Net::HTMLForm form(Poco::Net::HTMLForm::ENCODING_MULTIPART);
        if (offset == -1)
            form.addPart("attachment", new Poco::Net::FilePartSource(localFile));
        else
            form.addPart("attachment", new OffsetFilePartSource(localFile, offset));

        // Multipart over HTTP/1.1: a fresh boundary and a chunked body, so the
        // file streams from disk without its length being known up front.
        form.prepareSubmit(request);
        std::ostream& requestBody = session->sendRequest(request);
        if (RequestDeadline* deadline = DeadlineAware::of(*session))
            deadline->allowFor(toSend);
        if (request.getChunkedTransferEncoding())
        {
            // Large chunks straight to the connection; the session's stream
            // only closes the body.
            // Under a rate limit, chunks of a quarter second's worth keep the
            // rate even.
            const std::size_t chunkSize =
                _uploadLimiter ? static_cast<std::size_t>(std::clamp<std::int64_t>(
                                     _uploadLimiter->rate() / 4, 16 * 1024, ChunkedSocketWriter::DEFAULT_CHUNK))
                               : ChunkedSocketWriter::DEFAULT_CHUNK;
            ChunkedSocketWriter chunks(session->socket(), chunkSize);
            chunks.throttle(_uploadLimiter.get(), _cancel, [deadline = DeadlineAware::of(*session)](std::int64_t micros) {
                if (deadline)
                    deadline->allowTime(micros);
            });
            std::ostream body(&chunks);
            form.write(body);
            body.flush();
            // A paused transfer is no failure of the file's.
            if (_cancel && _cancel->load() && !body)
                throw Poco::Net::ConnectionAbortedException("the transfer was paused");
        }
        else
        {
            form.write(requestBody);
        }
        Poco::Net::HTTPResponse response;
        std::istream& answer = session->receiveResponse(response);

        const int status = static_cast<int>(response.getStatus());
        if (status == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED)
            logger.error(prefix + " : Invalid Credentials : " + std::to_string(status) + " : ");
        else if (status != Poco::Net::HTTPResponse::HTTP_OK)
            logger.error(prefix + " : Bad HTTP Status : " + std::to_string(status) + " : ");

        const std::string text = BoundedReader::readAll(answer, kMaxUploadAnswerBytes, "The upload answer");
        logger.debug(prefix + " : Response String : [" + text + "]");
        if (text.find("Succeeded") != std::string::npos || text.find("OK") != std::string::npos)
        {
            logger.information(prefix + " : File " + localFile + " uploaded successfully ");
            return true;
        }
        const std::string open = "<!-- MESSAGE:";
        const std::string::size_type start = text.find(open);
        const std::string::size_type end = start == std::string::npos ? start : text.find("-->", start);
        if (end != std::string::npos)
        {
            _lastUploadFailure = text.substr(start + open.size(), end - start - open.size());
            logger.error(prefix + " : " + _lastUploadFailure);
        }
        else
        {
            _lastUploadFailure = text.find("exceededsyncsize") != std::string::npos ? "exceededsyncsize" : "";
            logger.error(prefix + " : " + text);
        }
        return false;
    }
    catch (const Poco::Exception& e)
    {
        logger.error(prefix + " : [" + e.displayText() + "] with message [" + e.message() + "]");
        // The file waits for the next cycle; it did not fail.
        if (_cancel && _cancel->load())
            throw;
    }
    return false;
}

} // namespace Nobrel

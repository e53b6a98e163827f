/*
 * Runs one HTTP exchange per call against the server and hands the answer back as a Reply. The
 * session cookie is the one thing that changes between calls: a login that succeeds stores it, and
 * get, post and upload attach it while it is non-empty. The lock, checksum, skip and download
 * calls are URIs built for get, while the delta and end-of-transaction calls flatten a sync
 * message and send it through post. Poco exceptions during an exchange do not reach the caller; a
 * connection that yields no answer shows up as status 0.
 */
#include "tests/integration/ServerTestClient.h"

#include "support/MessageUtil.h"
#include "support/Util.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/StringPartSource.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <sstream>

namespace Nobrel::Test {

namespace {

// Characters percent-encoded on top of those Poco::URI::encode escapes by itself. A value holding
// & or = would otherwise split into further parameters, and a + would be read as a space: "a/b&c"
// becomes "a%2Fb%26c".
const char* const RESERVED = "#:?/\\$@!^&*()-;'><=+";

// Call it only after the request has gone out on session. The answer is copied into the Reply
// because the stream belongs to the session, which the callers destroy when they return.
ServerTestClient::Reply receive(Poco::Net::HTTPClientSession& session)
{
    ServerTestClient::Reply reply;
    try
    {
        std::istream& in = session.receiveResponse(reply.response);
        // Taken before the body is read, so a connection cut in mid-body still reports the status
        // from the header. Only a failure to get the header itself leaves 0.
        reply.status = static_cast<int>(reply.response.getStatus());
        Poco::StreamCopier::copyToString(in, reply.body);
    }
    catch (const Poco::Exception&)
    {
        // A dropped connection: status stays 0, body holds what arrived.
    }
    return reply;
}

} // namespace

// Parses the body afresh on each call. Elements called name are found at any depth, and each
// becomes one record whose keys are its direct child elements and whose values are their inner
// text.
RecordList ServerTestClient::Reply::records(const std::string& name) const
{
    RecordList list;
    try
    {
        Poco::XML::DOMParser parser;
        // An XML declaration must be the very first thing in a document, so whatever precedes it
        // is cut off. With one stray newline in front, find gives 1 and parsing starts there;
        // without a declaration the whole body is parsed.
        std::string xml = body.substr(body.find("<?xml") == std::string::npos ? 0 : body.find("<?xml"));
        Poco::AutoPtr<Poco::XML::Document> doc = parser.parseString(xml);
        // The caller owns the document and the node list that Poco returns. AutoPtr takes over
        // those references, so both are released even when a later call throws.
        Poco::AutoPtr<Poco::XML::NodeList> nodes = doc->getElementsByTagName(name);
        for (unsigned long i = 0; i < nodes->length(); ++i)
        {
            RecordMap record = makeRecord();
            // Whitespace between tags also appears as text nodes among the children, hence the
            // test for element nodes.
            for (auto* child = nodes->item(i)->firstChild(); child; child = child->nextSibling())
                if (child->nodeType() == Poco::XML::Node::ELEMENT_NODE)
                    (*record)[child->nodeName()] = child->innerText();
            list.push_back(record);
        }
    }
    catch (const Poco::Exception&)
    {
    }
    // A body that is not well-formed throws before the loop, so it gives an empty list, just like
    // a body without such records.
    return list;
}

// Looks at the first matching record only. An empty result does not say why: the body may not be
// XML, the record may be absent or the element may be empty. Check status or body where that
// matters.
std::string ServerTestClient::Reply::field(const std::string& record, const std::string& name) const
{
    RecordList list = records(record);
    return list.empty() ? std::string() : recordValue(list.front(), name);
}

ServerTestClient::ServerTestClient(std::string host, int port, std::string clientId, std::string friendly)
    : _host(std::move(host)), _port(port), _clientId(std::move(clientId)), _friendly(std::move(friendly))
{
    // The parameters have been moved from by now, so the members must be read here. Without a
    // friendly name the client id serves as both.
    if (_friendly.empty())
        _friendly = _clientId;
}

std::string ServerTestClient::encode(const std::string& value)
{
    std::string out;
    Poco::URI::encode(value, RESERVED, out);
    return out;
}

std::string ServerTestClient::sha1(const std::string& text)
{
    return Util::getSHA1Hash(text);
}

// The uri is sent as given, so callers encode the values in it. Entries in headers are set after
// the cookie and replace a header of the same name, including Cookie.
ServerTestClient::Reply ServerTestClient::get(const std::string& uri, const std::map<std::string, std::string>& headers)
{
    Poco::Net::HTTPClientSession session(_host, static_cast<Poco::UInt16>(_port));
    // Twenty seconds for each blocking socket operation, not for the whole exchange.
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!_cookie.empty())
    {
        Poco::Net::NameValueCollection cookies;
        cookies.add("nobrelsession", _cookie);
        request.setCookies(cookies);
    }
    for (const auto& [name, value] : headers)
        request.set(name, value);
    try
    {
        session.sendRequest(request);
    }
    catch (const Poco::Exception&)
    {
        // A default Reply has status 0, the same result receive gives for a connection that drops
        // before the header.
        return {};
    }
    return receive(session);
}

// Sends body byte for byte, which lets the sync calls pass binary messages through it. They keep
// the default form content type.
ServerTestClient::Reply ServerTestClient::post(const std::string& uri, const std::string& body,
                                               const std::string& contentType)
{
    Poco::Net::HTTPClientSession session(_host, static_cast<Poco::UInt16>(_port));
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!_cookie.empty())
    {
        Poco::Net::NameValueCollection cookies;
        cookies.add("nobrelsession", _cookie);
        request.setCookies(cookies);
    }
    request.setContentType(contentType);
    // Tells the server where the body ends. The size comes from the string, not from a terminator,
    // so zero bytes inside a message count.
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    try
    {
        // An error while the body is being written only sets the stream's bad bit and does not
        // throw. Control then still reaches receive, which can pick up an answer the server sent
        // early.
        session.sendRequest(request) << body;
    }
    catch (const Poco::Exception&)
    {
        return {};
    }
    return receive(session);
}

// Any result other than "1" leaves the stored cookie as it was, including one from an earlier
// login.
ServerTestClient::Reply ServerTestClient::loginProfile(const std::string& profile, const std::string& password)
{
    Reply reply = post("/core/loginprofile", "profile=" + encode(profile) + "&safemode=0&autologin=0&password=" +
                                                 sha1(password));
    if (reply.field("command", "result") == "1")
    {
        std::vector<Poco::Net::HTTPCookie> cookies;
        reply.response.getCookies(cookies);
        // Other cookies in the answer are ignored; if the name occurs more than once, the last one
        // stays.
        for (const auto& cookie : cookies)
            if (cookie.getName() == "nobrelsession")
                _cookie = cookie.getValue();
    }
    return reply;
}

// Needs one or two requests. Result "1" from loginProfile ends it there; result "2" carries a
// question in its message field, which is sent back together with the digests of answer and
// password. Any other result gives false.
bool ServerTestClient::login(const std::string& profile, const std::string& password, const std::string& answer)
{
    Reply reply = loginProfile(profile, password);
    std::string result = reply.field("command", "result");
    if (result == "2")
    {
        // The whole argument is built before reply is overwritten, so the question is still read
        // from the first answer.
        reply = post("/core/authenticateprofile", "secretqn=" + encode(reply.field("command", "message")) +
                                                      "&secretans=" + sha1(answer) + "&password=" + sha1(password));
        result = reply.field("command", "result");
        if (result == "1")
        {
            std::vector<Poco::Net::HTTPCookie> cookies;
            reply.response.getCookies(cookies);
            for (const auto& cookie : cookies)
                if (cookie.getName() == "nobrelsession")
                    _cookie = cookie.getValue();
        }
    }
    return result == "1" && !_cookie.empty();
}

// Unlike loginProfile, this sends the password itself in encoded form, not its SHA-1 digest, and
// names the user in userid.
ServerTestClient::Reply ServerTestClient::loginGuest(const std::string& profile, const std::string& password)
{
    Reply reply = post("/core/loginguest", "userid=" + encode(profile) + "&password=" + encode(password));
    if (reply.field("command", "result") == "1")
    {
        std::vector<Poco::Net::HTTPCookie> cookies;
        reply.response.getCookies(cookies);
        for (const auto& cookie : cookies)
            if (cookie.getName() == "nobrelsession")
                _cookie = cookie.getValue();
    }
    return reply;
}

// Purely local: no request is sent, so the server is not told. Later requests simply go out
// without a Cookie header.
void ServerTestClient::forgetSession()
{
    _cookie.clear();
}

const std::string& ServerTestClient::cookie() const
{
    return _cookie;
}

// Lets a second client with another id use a session that the first one opened, without a login of
// its own.
void ServerTestClient::setCookie(const std::string& cookie)
{
    _cookie = cookie;
}

// Names the client in the sync requests. For id "hostA" and no friendly name it gives
// "friendly=hostA&name=hostA".
std::string ServerTestClient::idQuery() const
{
    return "friendly=" + encode(_friendly) + "&name=" + encode(_clientId);
}

ServerTestClient::Reply ServerTestClient::lock()
{
    return get("/app/sync/lock?" + idQuery());
}

ServerTestClient::Reply ServerTestClient::unlock()
{
    return get("/app/sync/unlock?" + idQuery());
}

// Sends the name alone, without the friendly name, so idQuery does not fit here.
ServerTestClient::Reply ServerTestClient::refreshLock()
{
    return get("/app/sync/refreshlock?&name=" + encode(_clientId));
}

// Posts a GETSYNCDELTA message with status in its DataSync row and decodes the answer's body as a
// message.
Data::MessagePtr ServerTestClient::getSyncDelta(const std::string& status, int* httpStatus)
{
    auto message = Util::MessageUtil::createNewMessage("sync", "GETSYNCDELTA");
    (*message)["DataSync"]["RemoteStatus"] = Data::VariantField(status);
    auto bytes = message->flatten();
    Reply reply = post("/app/sync/getsyncdelta?" + idQuery(),
                       std::string(reinterpret_cast<const char*>(bytes->getRawData()), bytes->getTotalBytes()));
    // Written before the body is decoded, and also after a failed exchange, where it is 0. A
    // caller that gets null can thus tell a refusal from a lost connection.
    if (httpStatus)
        *httpStatus = reply.status;
    return Data::Message::fromBytes(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size());
}

// The HTTP status is not passed on, so a caller sees only whether the body decoded to a message.
Data::MessagePtr ServerTestClient::beginTransaction()
{
    Reply reply = get("/app/sync/begintransaction?" + idQuery());
    return Data::Message::fromBytes(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size());
}

// Packs in two layers: each record becomes a raw field of one row, and that row becomes the raw
// payload of the message. The DataSync row beside it describes the transfer. payloadRecords undoes
// the inner layer.
ServerTestClient::Reply ServerTestClient::endTransaction(const std::string& clientStatus,
                                                         const std::string& serverStatus,
                                                         const std::vector<Sync::FSSyncRecordPtr>& records)
{
    Data::VariantRow row;
    // Fields are named by position, "0" and "1" for two records, and payloadRecords looks them up
    // by the same numbers.
    for (std::size_t i = 0; i < records.size(); ++i)
        row[std::to_string(i)] = Data::VariantField(*records[i]->toRawData());
    // The buffer is sized from the row, so this has to follow the last added field.
    auto payload = std::make_shared<Data::RawData>(row.getSize());
    row.write(*payload);
    auto message = Util::MessageUtil::createNewMessage("sync", "ENDTRANSACTION");
    message->setRawData(payload);
    Data::VariantRow& sync = (*message)["DataSync"];
    sync["Operation"] = Data::VariantField("DeltaList");
    sync["StoreName"] = Data::VariantField("FSDATASTORE");
    // The message is worded from the server's side: remote is the client's status and id, local is
    // the server's.
    sync["RemoteStatus"] = Data::VariantField(clientStatus);
    sync["LocalStatus"] = Data::VariantField(serverStatus);
    sync["RemotePeer"] = Data::VariantField(_clientId);
    sync["LocalPeer"] = Data::VariantField("SYNCSERVER");
    auto bytes = message->flatten();
    return post("/app/sync/endtransaction?" + idQuery(),
                std::string(reinterpret_cast<const char*>(bytes->getRawData()), bytes->getTotalBytes()));
}

// The target folder travels in the query, the file name in the multipart part and the offset in a
// header of its own.
ServerTestClient::Reply ServerTestClient::upload(const std::string& folder, const std::string& fileName,
                                                 const std::string& content, std::int64_t offset)
{
    Poco::Net::HTTPClientSession session(_host, static_cast<Poco::UInt16>(_port));
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST,
                                   "/upload?appname=sync&path=" + encode(folder) + "&expandzip=0",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    if (!_cookie.empty())
    {
        Poco::Net::NameValueCollection cookies;
        cookies.add("nobrelsession", _cookie);
        request.setCookies(cookies);
    }
    request.set("Offset", std::to_string(offset));
    Poco::Net::HTMLForm form(Poco::Net::HTMLForm::ENCODING_MULTIPART);
    // The form takes ownership of the part source and deletes it.
    form.addPart("attachment", new Poco::Net::StringPartSource(content, "application/octet-stream", fileName));
    // Puts the form's content type and boundary into the request headers, so it must run before
    // sendRequest sends them.
    form.prepareSubmit(request);
    try
    {
        form.write(session.sendRequest(request));
    }
    catch (const Poco::Exception&)
    {
        // The server may drop the connection before the body is sent; read what it said.
    }
    return receive(session);
}

// An empty range sends no Range header at all, which asks for the whole file.
ServerTestClient::Reply ServerTestClient::download(const std::string& filePath, const std::string& range)
{
    std::map<std::string, std::string> headers;
    if (!range.empty())
        headers["Range"] = range;
    // For "files/docs/file.bin" this gives "file.bin". Without a slash rfind returns npos, and
    // npos + 1 wraps to 0, so the whole path is the name.
    std::string name = filePath.substr(filePath.rfind('/') + 1);
    return get("/core/downloadfile?filepath=" + encode(filePath) + "&filename=" + encode(name) + "&app=sync",
               headers);
}

// Asks for the checksum of the first length bytes. The tests give a staged file's path relative to
// the client's staging folder, as in "docs/a.txt", and a committed one's with a leading "files/".
ServerTestClient::Reply ServerTestClient::checksum(const std::string& fullPath, bool committed, std::int64_t length)
{
    return get("/app/sync/getchecksum?friendly=" + encode(_friendly) + (committed ? "&download=1" : "&download=0") +
               "&fullpath=" + encode(fullPath) + "&name=" + encode(_clientId) + "&start=0&length=" +
               std::to_string(length));
}

ServerTestClient::Reply ServerTestClient::skipUpload(const std::string& fullPath, std::int64_t size)
{
    return get("/app/sync/skipupload?" + idQuery() + "&fullpath=" + encode(fullPath) + "&size=" +
               std::to_string(size));
}

// Returns an empty list both for a message without payload and for a payload that does not read as
// a row.
std::vector<Sync::FSSyncRecordPtr> ServerTestClient::payloadRecords(const Data::Message& message)
{
    std::vector<Sync::FSSyncRecordPtr> records;
    if (message.getRawDataLen() == 0)
        return records;
    Data::VariantRow row;
    if (!row.read(message.getRawData(), message.getRawDataLen()))
        return records;
    for (std::size_t i = 0; i < row.getNumFields(); ++i)
    {
        auto record = std::make_shared<Sync::FSSyncRecord>();
        record->fromRawData(std::make_shared<Data::RawData>(row[std::to_string(i)].getRawData()));
        records.push_back(record);
    }
    return records;
}

// A missing row, a missing field and a field holding an empty string all give the same empty
// result.
std::string ServerTestClient::syncField(Data::Message& message, const std::string& name)
{
    if (!message.hasRow("DataSync") || !message["DataSync"].hasField(name))
        return {};
    return message["DataSync"][name].getString();
}

const std::string& ServerTestClient::clientId() const
{
    return _clientId;
}

// Not encoded here, because upload encodes its folder argument itself; encoding it twice would
// change the path.
std::string ServerTestClient::uploadPath() const
{
    return "staging/" + _clientId;
}

// The record's id is computed from the path alone, and the creation and update stamps get the same
// version and peer.
Sync::FSSyncRecordPtr makeSyncRecord(const std::string& path, int type, std::int64_t size, const std::string& peer,
                                 std::int64_t version, bool deleted)
{
    // "docs/file.bin" splits into parent "docs" and name "file.bin"; "top.txt" has no slash and
    // gets an empty parent. Pass paths with forward slashes, since the split looks for nothing
    // else.
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    // The time is a constant, so the record does not depend on when the test runs.
    auto record = std::make_shared<Sync::FSSyncRecord>(Util::createUUIDFromString(path), type, name,
                                                       Sync::toBackslashes(parent), Sync::toBackslashes(path), size,
                                                       Sync::toRecordTime(1700000000000000LL), "", "", "Host");
    record->setUpdated(version, peer);
    record->setCreated(version, peer);
    record->setDeleted(deleted);
    return record;
}

} // namespace Nobrel::Test

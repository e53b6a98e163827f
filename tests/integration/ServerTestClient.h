#pragma once

#include "local/FSSyncRecord.h"
#include "support/Message.h"
#include "support/RecordMap.h"

#include <Poco/Net/HTTPResponse.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Nobrel::Test {

/// A protocol-level client of nobrel-server for tests: plain POCO HTTP sessions,
/// one per request, with the requests built the way the sync client builds them
/// (query encoding, sync messages of FSSyncRecords, multipart uploads with an
/// "Offset" header). Not safe for concurrent use.
class ServerTestClient
{
public:
    struct Reply
    {
        int status = 0;
        std::string body;
        Poco::Net::HTTPResponse response;
        /// The records named name of an XML answer.
        RecordList records(const std::string& name) const;
        /// The first record's field, empty when missing.
        std::string field(const std::string& record, const std::string& name) const;
    };

    ServerTestClient(std::string host, int port, std::string clientId, std::string friendly = "");

    Reply get(const std::string& uri, const std::map<std::string, std::string>& headers = {});
    Reply post(const std::string& uri, const std::string& body,
               const std::string& contentType = "application/x-www-form-urlencoded");

    /// Value encoded as the client encodes query and form values.
    static std::string encode(const std::string& value);
    static std::string sha1(const std::string& text);

    /// loginprofile with the SHA-1 of password; keeps the cookie on result "1".
    Reply loginProfile(const std::string& profile, const std::string& password);
    /// loginprofile, and authenticateprofile when the answer is "2".
    bool login(const std::string& profile, const std::string& password, const std::string& answer = "");
    Reply loginGuest(const std::string& profile, const std::string& password);
    void forgetSession();
    const std::string& cookie() const;
    void setCookie(const std::string& cookie);

    Reply lock();
    Reply unlock();
    Reply refreshLock();

    /// The delta answer for the given status text; null when the body is no message.
    Data::MessagePtr getSyncDelta(const std::string& status, int* httpStatus = nullptr);
    Data::MessagePtr beginTransaction();
    /// Sends records as the client's ENDTRANSACTION message.
    Reply endTransaction(const std::string& clientStatus, const std::string& serverStatus,
                         const std::vector<Sync::FSSyncRecordPtr>& records);

    /// Multipart upload of content as fileName into folder ("staging/<client>/..."), at offset.
    Reply upload(const std::string& folder, const std::string& fileName, const std::string& content,
                 std::int64_t offset);
    Reply download(const std::string& filePath, const std::string& range = "");
    Reply checksum(const std::string& fullPath, bool committed, std::int64_t length);
    Reply skipUpload(const std::string& fullPath, std::int64_t size);

    /// The records of a message's payload, in field order.
    static std::vector<Sync::FSSyncRecordPtr> payloadRecords(const Data::Message& message);
    /// The "DataSync" field of a message.
    static std::string syncField(Data::Message& message, const std::string& name);

    const std::string& clientId() const;
    /// "staging/<clientId>" as the lock answer hands it out (plain ids only).
    std::string uploadPath() const;

private:
    std::string idQuery() const;

    std::string _host;
    int _port;
    std::string _clientId;
    std::string _friendly;
    std::string _cookie;
};

/// A file or folder record stamped as a client's local change: (peer, version).
Sync::FSSyncRecordPtr makeSyncRecord(const std::string& path, int type, std::int64_t size, const std::string& peer,
                                 std::int64_t version, bool deleted = false);

} // namespace Nobrel::Test

#pragma once

#include "server/HandlerBase.h"

namespace Nobrel::Server {

/// The sync application: /app/sync/lock, unlock, refreshlock, getsyncdelta,
/// begintransaction and endtransaction. Every request needs a session and acts
/// on that session's account only.
class SyncHandler : public HandlerBase
{
public:
    SyncHandler(ServerContext& context, std::string route);
    ~SyncHandler() override;

protected:
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    void lock(AccountStore& account, Poco::Net::HTTPServerResponse& response);
    void unlock(AccountStore& account, Poco::Net::HTTPServerResponse& response);
    void refreshLock(AccountStore& account, Poco::Net::HTTPServerResponse& response);
    void getSyncDelta(AccountStore& account, Poco::Net::HTTPServerRequest& request,
                      Poco::Net::HTTPServerResponse& response);
    void beginTransaction(AccountStore& account, Poco::Net::HTTPServerResponse& response);
    void endTransaction(AccountStore& account, Poco::Net::HTTPServerRequest& request,
                        Poco::Net::HTTPServerResponse& response);
};

} // namespace Nobrel::Server

#pragma once

#include <Poco/Util/ServerApplication.h>

#include <string>
#include <vector>

namespace Nobrel::Server {

class ServerConfig;

/// The nobrel-server program: reads its configuration, opens the accounts,
/// serves HTTP or HTTPS until SIGINT or SIGTERM, prints "listening on URL" on
/// standard output once bound. Its own argument parsing (ServerConfig) replaces
/// POCO's option handling.
class ServerApp : public Poco::Util::ServerApplication
{
public:
    ServerApp();
    ~ServerApp() override;

protected:
    void defineOptions(Poco::Util::OptionSet& options) override;
    int main(const std::vector<std::string>& args) override;

private:
    /// --add-account: appends the account to the last --config file and returns the exit code.
    int addAccount(const ServerConfig& config);
    bool setUpLogging(const std::string& file, const std::string& level, std::string& error);
};

} // namespace Nobrel::Server

#pragma once

#include <Poco/Util/ServerApplication.h>

#include <string>
#include <vector>

namespace Nobrel::Server {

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
    bool setUpLogging(const std::string& file, const std::string& level, std::string& error);
};

} // namespace Nobrel::Server

#include "net/LanRedirect.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/String.h>
#include <Poco/URI.h>

namespace Nobrel {

namespace {

bool isLocalAddress(const Poco::Net::IPAddress& address)
{
    if (address.isLoopback() || address.isLinkLocal())
        return true;
    if (address.family() == Poco::Net::IPAddress::IPv4)
        return address.isSiteLocal(); // 10/8, 172.16/12, 192.168/16
    if (address.isIPv4Mapped() || address.isIPv4Compatible())
    {
        const auto* bytes = static_cast<const unsigned char*>(address.addr());
        return isLocalAddress(Poco::Net::IPAddress(bytes + 12, 4));
    }
    // Unique local fc00::/7; isSiteLocal would also take the long retired fec0::/10.
    const auto* bytes = static_cast<const unsigned char*>(address.addr());
    return (bytes[0] & 0xfe) == 0xfc;
}

} // namespace

bool LanRedirect::isLocalHost(const std::string& host)
{
    if (Poco::icompare(host, "localhost") == 0)
        return true;
    Poco::Net::IPAddress address;
    return Poco::Net::IPAddress::tryParse(host, address) && isLocalAddress(address);
}

std::string LanRedirect::refusal(const std::string& configuredUrl, const std::string& location)
{
    try
    {
        const Poco::URI configured(configuredUrl);
        const Poco::URI target(location);
        if (target.getScheme() != configured.getScheme())
            return "its scheme \"" + target.getScheme() + "\" is not the configured \"" + configured.getScheme() + "\"";
        if (target.getHost().empty())
            return "it names no host";
        if (!isLocalHost(target.getHost()))
            return "its host " + target.getHost() + " is not an address of a local network";
        return {};
    }
    catch (const Poco::Exception& e)
    {
        return "it is not a URL (" + e.displayText() + ")";
    }
}

} // namespace Nobrel

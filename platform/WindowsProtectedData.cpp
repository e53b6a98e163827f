#include "platform/WindowsProtectedData.h"

namespace Nobrel::Platform {

bool WindowsProtectedData::protectData(const std::string& plain, std::string& protectedText)
{
    return false;
}

bool WindowsProtectedData::unprotectData(const std::string& protectedText, std::string& plain)
{
    return false;
}

bool WindowsProtectedData::keyringAvailable()
{
    return false;
}

bool WindowsProtectedData::storeSecret(const std::string& name, const std::string& plain, std::string& stored)
{
    return false;
}

bool WindowsProtectedData::readSecret(const std::string& stored, std::string& plain)
{
    return false;
}

bool WindowsProtectedData::removeSecret(const std::string& stored)
{
    return false;
}

Platform::SecretForm WindowsProtectedData::secretForm(const std::string& stored)
{
    return Platform::SecretForm::Plain;
}

} // namespace Nobrel::Platform

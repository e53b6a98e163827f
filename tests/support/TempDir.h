#pragma once

#include <string>

namespace Nobrel::Test {

/// A fresh folder under the system's temporary folder, removed with its content
/// when the object goes away.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const;
    /// path() + "/" + name.
    std::string file(const std::string& name) const;

private:
    std::string _path;
};

/// Writes text to a file, creating it or replacing its content.
void writeFile(const std::string& path, const std::string& text);
/// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

} // namespace Nobrel::Test

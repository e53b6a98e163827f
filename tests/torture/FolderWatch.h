#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Nobrel::Torture {

/// Notices every write into a file of the clients' sync folders (inotify
/// IN_MODIFY, on every folder of each tree, added as folders appear). The
/// client puts downloads in place by renaming complete files, so a write into
/// a file under its real name that the driver did not make is a partial file
/// that anyone could have opened. Not safe for concurrent use.
class FolderWatch
{
public:
    struct Write
    {
        int client;
        std::string path;
    };

    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    /// Watches root and every folder below it as client's.
    void watchTree(int client, const std::string& root);
    /// The writes into files since the last call, by absolute path.
    std::vector<Write> take();

private:
    void addTree(int client, const std::string& folder);

    int _fd = -1;
    std::map<int, std::pair<int, std::string>> _folders;
    std::map<int, std::string> _roots;
};

} // namespace Nobrel::Torture

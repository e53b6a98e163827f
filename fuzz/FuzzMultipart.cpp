// The server's handling of an upload body: its multipart reader feeding the
// part handler that writes the attachment into a staging folder. The first byte
// picks the upload offset and the reader's block size; the rest is the body.
#include "server/MultipartBodyReader.h"
#include "server/UploadPartHandler.h"

#include <Poco/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

/// A folder of this process, removed when it exits.
struct WorkFolder
{
    WorkFolder() : path(fs::temp_directory_path() / ("nobrel-fuzz-multipart-" + std::to_string(::getpid())))
    {
        fs::create_directories(path);
    }
    ~WorkFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

const fs::path& workFolder()
{
    static const WorkFolder folder;
    return folder.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const fs::path& base = workFolder();
    const fs::path staging = base / "staging";
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    // A staged file a resume can continue.
    {
        std::ofstream seed(staging / "a", std::ios::binary);
        seed << std::string(100, 's');
    }
    const std::int64_t offset = (data[0] & 1) ? data[0] >> 1 : 0;

    std::istringstream body(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    const Nobrel::Server::NoFollowTree tree(base.string());
    Nobrel::Server::UploadPartHandler handler(tree, {"staging"}, offset, 4096, -1);
    const std::size_t block = (size % 2) ? 7 : 4096;
    try
    {
        Nobrel::Server::MultipartBodyReader reader(body, "multipart/form-data; boundary=MIME_boundary_0123456789ABCDEF",
                                                   block);
        reader.read(handler);
    }
    catch (const Poco::Exception&)
    {
    }

    // Whatever the body said, nothing was written outside the staging folder,
    // and a stored attachment ends exactly at offset + bytes written.
    for (const auto& entry : fs::directory_iterator(base))
        if (entry.path() != staging)
            std::abort();
    if (handler.outcome() == Nobrel::Server::UploadPartHandler::Outcome::Stored)
    {
        if (fs::path(handler.path()).parent_path() != staging)
            std::abort();
        if (static_cast<std::int64_t>(fs::file_size(handler.path())) != offset + handler.bytesWritten())
            std::abort();
    }
    return 0;
}

// Times getFileCRC over one file: prints "bytes seconds checksum".
#include "support/Util.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: ChecksumBench FILE\n");
        return 2;
    }
    std::error_code ec;
    // The size is read before the clock starts, so the time printed covers getFileCRC alone. An
    // unreadable file ends here with exit code 1.
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(argv[1], ec));
    if (ec)
    {
        std::fprintf(stderr, "ChecksumBench: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string checksum;
    // steady_clock does not jump when the system time is set, so the difference stays a true
    // duration.
    const auto begin = std::chrono::steady_clock::now();
    const bool ok = Nobrel::Util::getFileCRC(argv[1], checksum, 0, size);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    if (!ok)
    {
        std::fprintf(stderr, "ChecksumBench: getFileCRC failed\n");
        return 1;
    }
    // The cast matches %lld, since std::int64_t is plain long on some systems.
    std::printf("%lld %.6f %s\n", static_cast<long long>(size), elapsed.count(), checksum.c_str());
    return 0;
}

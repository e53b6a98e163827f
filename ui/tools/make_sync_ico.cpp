// Build step: writes sync.ico from the application's XPM image.
#include "ui/IcoWriter.h"
#include "ui/nobrelsync.xpm"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: make_sync_ico OUTPUT\n");
        return 2;
    }
    const auto bytes = Nobrel::Sync::IcoWriter::fromXpm(nobrelsync_xpm);
    // Binary mode keeps Windows from expanding 0x0A bytes to 0x0D 0x0A inside the icon.
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    // A file that could not be opened fails here too, since writing to a failed stream does
    // nothing.
    if (bytes.empty() || !out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    {
        std::fprintf(stderr, "make_sync_ico: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}

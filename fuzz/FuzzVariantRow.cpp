// Binary row form: read must refuse or accept without fault, and what it accepts
// is canonical (writes back to the same bytes) and survives the file form.
#include "support/RawData.h"
#include "support/VariantRow.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

/// One file per process, reused by every input and removed at exit.
struct ScratchFile
{
    std::string path;
    ScratchFile()
    {
        std::filesystem::path folder = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
        path = (folder / ("nobrel-fuzzrow-" + std::to_string(::getpid()) + ".xml")).string();
    }
    ~ScratchFile()
    {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using Nobrel::Data::RawData;
    using Nobrel::Data::VariantRow;

    VariantRow row;
    if (!row.read(data, size))
    {
        check(row.getNumFields() == 0);
        return 0;
    }
    check(row.getSize() == size);
    RawData written(row.getSize());
    check(row.write(written));
    check(size == 0 || std::memcmp(written.getRawData(), data, size) == 0);

    for (const std::string& name : row.getFieldNames())
    {
        const auto& field = static_cast<const VariantRow&>(row)[name];
        (void)field.getInt();
        (void)field.getInt64();
        (void)field.getBool();
        (void)field.getString();
        (void)field.getRawData().getTotalBytes();
    }

    // Any text, name or raw value must come back from the file form unchanged.
    static ScratchFile scratch;
    if (row.write(scratch.path))
    {
        VariantRow fromFile;
        check(fromFile.read(scratch.path));
        check(fromFile == row);
    }
    return 0;
}

// File row form: any file content is refused or read without fault, and a row
// that was read writes and reads back equal.
#include "support/RawData.h"
#include "support/VariantRow.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

/// Two files per process, reused by every input and removed at exit.
struct ScratchFiles
{
    std::string input;
    std::string output;
    ScratchFiles()
    {
        std::filesystem::path folder = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
        std::string stem = "nobrel-fuzzrowfile-" + std::to_string(::getpid());
        input = (folder / (stem + "-in.xml")).string();
        output = (folder / (stem + "-out.xml")).string();
    }
    ~ScratchFiles()
    {
        std::error_code ec;
        std::filesystem::remove(input, ec);
        std::filesystem::remove(output, ec);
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

    static ScratchFiles scratch;
    {
        std::ofstream out(scratch.input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(static_cast<bool>(out));
    }
    VariantRow row;
    if (!row.read(scratch.input))
    {
        check(row.getNumFields() == 0);
        return 0;
    }

    // Escaping can grow a document about sixfold ('\'' becomes "&apos;"), so only
    // inputs well under the size limit must always write back.
    if (!row.write(scratch.output))
    {
        check(size > VariantRow::MAX_FILE_BYTES / 8);
        return 0;
    }
    VariantRow again;
    check(again.read(scratch.output));
    check(again == row);

    // The same row through the binary form.
    RawData bytes(row.getSize());
    check(row.write(bytes));
    VariantRow fromBytes;
    check(fromBytes.read(bytes));
    check(fromBytes == row);
    return 0;
}

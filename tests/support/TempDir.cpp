/*
 * Makes a uniquely named folder for a test, hands out paths inside it and deletes the whole tree
 * in the destructor; two free helpers move entire files to and from strings. The constructor
 * either leaves _path naming an existing folder or throws, so the other methods use it without
 * checking.
 */
#include "tests/support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <random>

namespace Nobrel::Test {

TempDir::TempDir()
{
    // create_directory is false when the name exists: a fresh name is ours alone,
    // as with mkdtemp, on every system.
    static thread_local std::mt19937_64 random(std::random_device{}());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string name = "nobrel-test-" + std::to_string(random() % 1000000000000ULL);
        std::error_code ec;
        if (std::filesystem::create_directory(base / name, ec))
        {
            _path = (base / name).string();
            std::filesystem::permissions(_path, std::filesystem::perms::owner_all, ec);
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Owner rights are added back first: a test may have taken them from the folder, and
    // remove_all could then not empty it. Errors go to ec, so a failed clean-up does not throw out
    // of the destructor.
    std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(_path, ec);
}

const std::string& TempDir::path() const
{
    return _path;
}

std::string TempDir::file(const std::string& name) const
{
    return _path + "/" + name;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace Nobrel::Test

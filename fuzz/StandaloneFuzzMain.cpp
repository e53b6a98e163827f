// Driver for fuzz targets when libFuzzer is not available: replays every seed
// file, then feeds a bounded number of deterministic mutations of them. Accepts
// the libFuzzer flags ctest passes (-runs=, -seed=, -max_len=) and folders.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Runs a fuzz target without a fuzzing engine. main collects the seed inputs, adds an empty one,
// passes each to the target unchanged, then repeatedly copies a random seed, lets mutate alter the
// copy and passes that on. A single Rng, seeded from the command line, drives both the choice of
// seed and the edits, so an extra draw anywhere shifts everything after it. The target's return
// value is ignored: a failure shows only when the target ends the process.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

struct Rng
{
    // Xorshift state: it must not be 0, since shifts and xors of 0 yield 0 for ever.
    std::uint64_t state;
    std::uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Returns 0 to n - 1. The n == 0 case avoids a division by zero and draws nothing from the
    // sequence.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

void mutate(std::vector<std::uint8_t>& input, const std::vector<std::vector<std::uint8_t>>& seeds, Rng& rng,
            std::size_t maxLen)
{
    int steps = 1 + static_cast<int>(rng.below(4));
    for (int i = 0; i < steps; ++i)
    {
        switch (rng.below(7))
        {
        case 0: // flip a bit
            if (!input.empty())
                input[rng.below(input.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
            break;
        case 1: // set an interesting byte
            if (!input.empty())
            {
                static const std::uint8_t values[] = {0, 1, 0x7f, 0x80, 0xff, '<', '&', ';', '='};
                input[rng.below(input.size())] = values[rng.below(sizeof values)];
            }
            break;
        case 2: // insert a random byte
            if (input.size() < maxLen)
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(rng.below(input.size() + 1)),
                             static_cast<std::uint8_t>(rng.next()));
            break;
        case 3: // erase a range
            if (!input.empty())
            {
                std::size_t at = rng.below(input.size());
                // With 10 bytes and at = 7, min(16, 3) allows 1 to 3 bytes, so the range cannot
                // run past the end of the input.
                std::size_t len = 1 + rng.below(std::min<std::size_t>(16, input.size() - at));
                input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                            input.begin() + static_cast<std::ptrdiff_t>(at + len));
            }
            break;
        case 4: // truncate
            input.resize(rng.below(input.size() + 1));
            break;
        case 5: // overwrite four bytes with a large little-endian length
            if (input.size() >= 4)
            {
                // The start is at most size - 4, so all four bytes fit; an input of exactly 4
                // bytes gives at = 0.
                std::size_t at = rng.below(input.size() - 3);
                std::uint32_t v = rng.below(2) ? 0xffffffffu : static_cast<std::uint32_t>(rng.next());
                for (int b = 0; b < 4; ++b)
                    input[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
            }
            break;
        default: // splice with another seed
            if (!seeds.empty())
            {
                const auto& other = seeds[rng.below(seeds.size())];
                // Keeps the first at bytes and appends the other seed's tail. The + 1 in both
                // draws allows an empty head, a whole head or an empty tail.
                std::size_t at = rng.below(input.size() + 1);
                std::size_t from = rng.below(other.size() + 1);
                input.resize(at);
                input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
            }
            break;
        }
        // Clips after each step, because a splice can exceed the limit and the copied seed may
        // already be longer than it.
        if (input.size() > maxLen)
            input.resize(maxLen);
    }
}

} // namespace

int main(int argc, char** argv)
{
    long runs = 1000;
    std::uint64_t seed = 1;
    std::size_t maxLen = 65536;
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg.rfind("-runs=", 0) == 0)
            runs = std::atol(arg.c_str() + 6);
        else if (arg.rfind("-seed=", 0) == 0)
            seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
        else if (arg.rfind("-max_len=", 0) == 0)
            maxLen = std::strtoull(arg.c_str() + 9, nullptr, 10);
        else if (arg.rfind("-", 0) == 0)
            continue;
        else if (std::filesystem::is_directory(arg))
        {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
            {
                if (!entry.is_regular_file())
                    continue;
                std::ifstream in(entry.path(), std::ios::binary);
                seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
    }
    // Keeps seeds non-empty even when no folder was given, which the indexing in the mutation loop
    // relies on.
    seeds.emplace_back(); // the empty input
    for (const auto& s : seeds)
        LLVMFuzzerTestOneInput(s.data(), s.size());

    // The + 1 keeps seed 0 from producing the state 0.
    Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
    for (long i = 0; i < runs; ++i)
    {
        std::vector<std::uint8_t> input = seeds[rng.below(seeds.size())];
        mutate(input, seeds, rng, maxLen);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("standalone fuzz driver: %zu seeds, %ld mutated runs, no failure\n", seeds.size(), runs);
    return 0;
}

// Many large sync-message bodies at once cost the server at most its body
// memory (--body-memory): the bodies that do not fit wait a little, then get
// 503; a body over --max-body-size gets 413 at once. Measured on the server
// process itself (VmHWM, its peak resident memory, from /proc).
#include "tests/integration/ServerTestClient.h"
#include "tests/server/RawHttp.h"
#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Nobrel::Test::RawHttp;
using Nobrel::Test::ServerProcess;
using Nobrel::Test::ServerTestClient;
using std::chrono::milliseconds;

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t MiB = 1024 * 1024;

/// The pid of the nobrel-server process serving root (its command line names it).
int serverPid(const std::string& root)
{
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find("nobrel-server") != std::string::npos && cmdline.find(root) != std::string::npos)
            return std::stoi(name);
    }
    return -1;
}

/// A field of /proc/PID/status in KiB (VmRSS, VmHWM).
std::int64_t statusKiB(int pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stoll(line.substr(field.size() + 1));
    return -1;
}

/// Sends a POST with a body of size bytes of zeros as fast as the server
/// takes it, and reads the answer (also one that comes before the body is
/// all sent: a refusal).
int postLargeBody(int port, const std::string& cookie, std::int64_t size)
{
    RawHttp raw;
    if (!raw.connect("127.0.0.1", port))
        return -1;
    if (!raw.send("POST /app/sync/getsyncdelta?name=c1 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: nobrelsession=" +
                  cookie + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
                  "\r\n\r\n"))
        return -2;
    const std::string block(256 * 1024, '\0');
    std::int64_t sent = 0;
    while (sent < size)
    {
        pollfd p{raw.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0)
            break; // an answer (or the end) before the whole body: a refusal
        const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), size - sent);
        if (!raw.send(block.substr(0, static_cast<std::size_t>(n))))
            break;
        sent += n;
    }
    return RawHttp::statusOf(raw.receiveAnswer(milliseconds(60000)));
}

TEST(ServerBodyMemoryTest, ManyLargeBodiesAtOnceStayWithinTheBodyMemory)
{
    ServerProcess server;
    server.addAccount("alice", "pw-alice");
    // 64 MiB for bodies: two 24 MiB bodies at once.
    // The per-address limit is raised: all the bodies come from 127.0.0.1.
    server.setExtraArgs({"--max-body-size", "32M", "--body-memory", "64M", "--body-wait", "1",
                         "--max-connections-per-address", "40"});
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ServerTestClient client(server.host(), server.port(), "c1");
    ASSERT_TRUE(client.login("alice", "pw-alice"));

    const int pid = serverPid(server.root());
    ASSERT_GT(pid, 0);
    const std::int64_t before = statusKiB(pid, "VmHWM");
    ASSERT_GT(before, 0);

    // 16 bodies of 24 MiB in parallel: 384 MiB, six times the body memory.
    constexpr int bodies = 16;
    std::vector<int> statuses(bodies, 0);
    std::vector<std::thread> senders;
    for (int i = 0; i < bodies; ++i)
        senders.emplace_back([&, i] { statuses[i] = postLargeBody(server.port(), client.cookie(), 24 * MiB); });
    for (auto& t : senders)
        t.join();

    std::map<int, int> counts;
    for (int s : statuses)
        ++counts[s];
    std::string summary;
    for (const auto& [status, n] : counts)
        summary += std::to_string(status) + " x" + std::to_string(n) + " ";
    // Read whole: 400 (zeros are no sync message). Not let in: 503.
    EXPECT_EQ(counts[400] + counts[503], bodies) << summary;
    EXPECT_GE(counts[400], 2) << summary;

    const std::int64_t peak = statusKiB(pid, "VmHWM");
    const std::int64_t grownMiB = (peak - before) / 1024;
    std::cout << "server VmHWM " << before / 1024 << " MiB before, " << peak / 1024 << " MiB after " << bodies
              << " parallel bodies of 24 MiB (" << summary << ")" << std::endl;
    // The stated bound: the body memory (64 MiB) and 32 MiB of slack, against
    // 384 MiB sent at once (the server without the budget grew by more than
    // that: each body read whole, in a string grown by doubling).
    EXPECT_LT(grownMiB, 64 + 32) << "peak grew by " << grownMiB << " MiB";

    // A body above --max-body-size is refused at once.
    EXPECT_EQ(postLargeBody(server.port(), client.cookie(), 33 * MiB), 413);
    // And the server still serves.
    EXPECT_EQ(client.lock().status, 200);
    if (::testing::Test::HasFailure())
    {
        const std::string log = server.logText();
        std::cout << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << std::endl;
    }
}

} // namespace

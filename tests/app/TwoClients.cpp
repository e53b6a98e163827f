/*
 * Starts the server with its account, then configures both clients for its address, so a test
 * begins with two clients that have not synced yet.
 */
#include "tests/app/TwoClients.h"

namespace Nobrel::Test {

void TwoClients::SetUp()
{
    server.addAccount("alice", "pw");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_EQ(a.configure(server.url(), "pw").code, 0);
    ASSERT_EQ(b.configure(server.url(), "pw").code, 0);
}

void TwoClients::once(const CliClient& client, const char* who)
{
    const CliResult result = client.once();
    // A failure ends only this helper; the calling test goes on.
    ASSERT_EQ(result.code, 0) << who << ": " << describe(result) << client.logTail();
}

Listing TwoClients::serverFiles() const
{
    return listing(server.root() + "/alice/files");
}

} // namespace Nobrel::Test

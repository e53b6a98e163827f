#pragma once

#include "tests/app/CliClient.h"
#include "tests/app/FolderListing.h"
#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

namespace Nobrel::Test {

/// The real server with the account alice (password "pw") and two
/// nobrelsync-cli clients configured for it.
class TwoClients : public ::testing::Test
{
protected:
    void SetUp() override;

    /// run --once, which must succeed.
    static void once(const CliClient& client, const char* who);
    /// The account's files as the server holds them.
    Listing serverFiles() const;

    ServerProcess server;
    CliClient a;
    CliClient b;
};

} // namespace Nobrel::Test

/*
 * Runs the static store, lookup and remove calls against a running keyring. It also checks that
 * the store reports itself unavailable when the session bus address is unset. Lookup answers on
 * two channels: its return value says whether the query worked, found whether a value exists.
 */
#include "platform/SecretServiceStore.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <string>

using Nobrel::Platform::SecretServiceStore;
using Nobrel::Test::PrivateKeyring;
using Nobrel::Test::ScopedEnv;

TEST(SecretServiceStoreTest, WithoutASessionBusThereIsNone)
{
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_FALSE(SecretServiceStore::available());
}

TEST(SecretServiceStoreTest, ValuesGoToTheDesktopKeyringAndComeBack)
{
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.started());
    ASSERT_TRUE(SecretServiceStore::available());

    std::string value;
    // Starts as true, so a lookup that leaves it alone on a missing key fails the check below.
    bool found = true;
    ASSERT_TRUE(SecretServiceStore::lookup("password", value, found));
    EXPECT_FALSE(found);

    ASSERT_TRUE(SecretServiceStore::store("password", "Correct-Horse-77"));
    ASSERT_TRUE(SecretServiceStore::store("remoteans", "Bluebell"));
    ASSERT_TRUE(SecretServiceStore::store("password", "second password"));
    ASSERT_TRUE(SecretServiceStore::lookup("password", value, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(value, "second password");
    ASSERT_TRUE(SecretServiceStore::lookup("remoteans", value, found));
    EXPECT_EQ(value, "Bluebell");

    EXPECT_TRUE(SecretServiceStore::remove("password"));
    ASSERT_TRUE(SecretServiceStore::lookup("password", value, found));
    EXPECT_FALSE(found);
    // Removing a key that is already gone still counts as success.
    EXPECT_TRUE(SecretServiceStore::remove("password"));
}

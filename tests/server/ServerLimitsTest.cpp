// The classes behind the server's connection and body limits, in-process: the
// strict request parsers, the body memory budget, the address keys of the
// per-address limit, and the settings.
#include "server/BodyBudget.h"
#include "server/ConnectionGuard.h"
#include "server/RequestSyntax.h"
#include "server/ServerConfig.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using Nobrel::Server::BodyBudget;
using Nobrel::Server::ConnectionGuard;
using Nobrel::Server::RequestSyntax;
using Nobrel::Server::ServerConfig;
using std::chrono::milliseconds;

namespace {

// Poco::URI serves as the reference: parseQuery must return the same name and value pairs in the
// same order, also for empty names, empty values and empty pieces between two ampersands.
TEST(RequestSyntaxTest, QueriesReadAsPocoReadsThem)
{
    // A zero byte appears only in its escaped form %00, so the C string is not cut short and the
    // parser itself has to decode it. In "c=1=2" only the first equals sign separates, which
    // leaves "1=2" as the value.
    for (const char* query : {"", "a=1", "a=%41+b&&c=1=2&", "%2B=%2b+", "name=&x", "&", "a&b=&=c", "x=%C3%A9%00",
                              "k=v+w%20z", "=", "==", "a=b=c"})
    {
        RequestSyntax::Parameters ours;
        ASSERT_TRUE(RequestSyntax::parseQuery(query, 64, ours)) << query;
        // The "/p?" in front gives Poco a path, so that everything after the question mark is
        // taken as the query.
        Poco::URI uri(std::string("/p?") + query);
        EXPECT_EQ(ours, uri.getQueryParameters()) << query;
    }
}

// An escape needs two hexadecimal digits wherever it stands: in a name, in a value or in a later
// field. "%%41" fails at its first percent sign, although "%41" alone would be valid.
TEST(RequestSyntaxTest, MalformedQueriesAreRefused)
{
    RequestSyntax::Parameters out;
    for (const char* query : {"a=%", "a=%4", "a=%zz", "a=%4g", "%=1", "a=1&b=%", "a=%%41"})
        EXPECT_FALSE(RequestSyntax::parseQuery(query, 64, out)) << query;
    std::string many;
    // 65 fields of four characters make 260, one field over the limit of 64 passed below.
    for (int i = 0; i < 65; ++i)
        many += "f=1&";
    EXPECT_FALSE(RequestSyntax::parseQuery(many, 64, out));
    // Dropping four characters leaves 256, which is exactly 64 fields. The text still ends in an
    // ampersand, so this also shows that a trailing one does not count as a further field.
    many.resize(many.size() - 4);
    EXPECT_TRUE(RequestSyntax::parseQuery(many, 64, out));
    // The same vector went through eight refused calls before, so a size of exactly 64 also means
    // that nothing of theirs is left in it.
    EXPECT_EQ(out.size(), 64u);
}

TEST(RequestSyntaxTest, ContentLengthIsAPlainNumber)
{
    // Starting at -1 shows that a parsed "0" is really written to n.
    std::int64_t n = -1;
    EXPECT_TRUE(RequestSyntax::parseContentLength("0", n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(RequestSyntax::parseContentLength("007", n));
    EXPECT_EQ(n, 7);
    // The largest signed 64-bit value is accepted and the next number, in the list below, is
    // refused, so the overflow check has to be exact to one.
    EXPECT_TRUE(RequestSyntax::parseContentLength("9223372036854775807", n));
    EXPECT_EQ(n, INT64_MAX);
    // Blanks are refused here, while checkFraming accepts " 12 ": trimming belongs to that caller
    // and not to the number parser.
    for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1 0", "0x10", "1e3", "9223372036854775808",
                            "99999999999999999999999", "5,5", "abc"})
        EXPECT_FALSE(RequestSyntax::parseContentLength(bad, n)) << bad;
}

// checkFraming takes the values of all Content-Length fields and of all Transfer-Encoding fields
// as two lists, so that repeated fields stay visible to it. It yields one way to find the end of
// the body, or a status for the refusal.
TEST(RequestSyntaxTest, FramingThatCouldBeReadTwoWaysIsRefused)
{
    using F = RequestSyntax::Framing;
    auto check = RequestSyntax::checkFraming({}, {});
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.framing, F::None);
    check = RequestSyntax::checkFraming({" 12 "}, {});
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.framing, F::Length);
    EXPECT_EQ(check.length, 12);
    // The name of the coding is compared without regard to case.
    check = RequestSyntax::checkFraming({}, {"Chunked"});
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.framing, F::Chunked);

    struct Bad
    {
        std::vector<std::string> lengths;
        std::vector<std::string> codings;
        int status;
    };
    // Conflicting or repeated framing gives 400, even for two equal lengths. A coding other than
    // plain chunked gives 501, also when chunked follows it or carries a parameter.
    for (const Bad& bad : std::vector<Bad>{{{"5", "5"}, {}, 400},
                                           {{"5"}, {"chunked"}, 400},
                                           {{"-5"}, {}, 400},
                                           {{}, {"chunked, chunked"}, 400},
                                           {{}, {"chunked", "chunked"}, 400},
                                           {{}, {"chunked,"}, 400},
                                           {{}, {"gzip, chunked"}, 501},
                                           {{}, {"identity"}, 501},
                                           {{}, {"chunked;x=1"}, 501}})
    {
        check = RequestSyntax::checkFraming(bad.lengths, bad.codings);
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.status, bad.status) << check.reason;
    }
}

TEST(BodyBudgetTest, ReservationsShareTheCapacityAndWaitForIt)
{
    // With 100 KiB in all, one body of 70 KiB fits and a second does not (140 KiB), so b depends
    // on a giving its share back.
    BodyBudget budget(100 * 1024);
    BodyBudget::Reservation a;
    EXPECT_TRUE(a.growTo(&budget, 1000, milliseconds(0))) << "small bodies are free";
    EXPECT_EQ(budget.inUse(), 0);
    // growTo names the new total of the reservation, not an addition: a goes to 70 KiB, and the
    // 1000 bytes granted before are not added on top.
    EXPECT_TRUE(a.growTo(&budget, 70 * 1024, milliseconds(0)));
    EXPECT_EQ(budget.inUse(), 70 * 1024);
    BodyBudget::Reservation b;
    EXPECT_FALSE(b.growTo(&budget, 70 * 1024, milliseconds(50))) << "no room, and none freed";
    EXPECT_FALSE(b.growTo(&budget, 200 * 1024, milliseconds(0))) << "larger than the whole";

    // Atomic, because the waiter thread writes it while this thread reads it.
    std::atomic<bool> got{false};
    std::thread waiter([&] { got = b.growTo(&budget, 70 * 1024, milliseconds(5000)); });
    // The pause gives the waiter time to block, so that the reset below has to wake it.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(got);
    a.reset();
    waiter.join();
    EXPECT_TRUE(got) << "freed bytes go to the one waiting";
    // The 70 KiB are now those of b; a failed growTo of b before must not have left anything
    // counted.
    EXPECT_EQ(budget.inUse(), 70 * 1024);
    b.reset();
    EXPECT_EQ(budget.inUse(), 0);
    // The peak outlives the resets. 70 KiB instead of 140 shows that a and b never held their
    // bytes at the same time.
    EXPECT_EQ(budget.peak(), 70 * 1024);
    // Without a budget there is no limit, so even the largest size is granted with no wait.
    EXPECT_TRUE(BodyBudget::Reservation().growTo(nullptr, INT64_MAX, milliseconds(0)));
}

TEST(ConnectionGuardTest, AddressesAreCountedPerHostAndIPv6PerNetwork)
{
    EXPECT_EQ(ConnectionGuard::addressKey(Poco::Net::IPAddress("127.0.0.2")), "127.0.0.2");
    // An IPv4 address mapped into IPv6 gets the plain IPv4 key, so one host cannot be counted
    // under two keys.
    EXPECT_EQ(ConnectionGuard::addressKey(Poco::Net::IPAddress("::ffff:192.168.1.7")), "192.168.1.7");
    // Both addresses share the first four groups, 2001:db8:1:2, and differ only behind them, which
    // must not matter. The next pair differs in the fourth group and gets two keys.
    EXPECT_EQ(ConnectionGuard::addressKey(Poco::Net::IPAddress("2001:db8:1:2:aaaa::1")),
              ConnectionGuard::addressKey(Poco::Net::IPAddress("2001:db8:1:2:bbbb::9")));
    EXPECT_NE(ConnectionGuard::addressKey(Poco::Net::IPAddress("2001:db8:1:2::1")),
              ConnectionGuard::addressKey(Poco::Net::IPAddress("2001:db8:1:3::1")));
}

TEST(ServerLimitsConfigTest, EveryLimitIsSettableByFlagAndFile)
{
    ServerConfig config;
    std::string error;
    // Each value differs from its default, so a flag that was accepted but not stored would show
    // up below.
    ASSERT_TRUE(config.parseCommandLine({"--root", "/tmp/x", "--header-timeout", "3", "--body-stall-timeout", "4.5",
                                         "--max-connections-per-address", "5", "--max-connections", "100",
                                         "--threads", "20", "--max-body-size", "8M", "--body-memory", "32M",
                                         "--body-wait", "2"},
                                        error))
        << error;
    EXPECT_EQ(config.headerTimeoutSeconds, 3);
    EXPECT_EQ(config.bodyStallSeconds, 4.5);
    EXPECT_EQ(config.maxConnectionsPerAddress, 5);
    EXPECT_EQ(config.maxConnections, 100);
    EXPECT_EQ(config.threads, 20);
    EXPECT_EQ(config.maxBodySize, 8 * 1024 * 1024);
    EXPECT_EQ(config.bodyMemory, 32 * 1024 * 1024);
    EXPECT_EQ(config.bodyWaitSeconds, 2);

    const std::string file = ::testing::TempDir() + "/limits.ini";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before loadFile reads it.
    std::ofstream(file) << "[server]\nroot = /tmp/x\nheader_timeout = 7\nbody_stall_timeout = 8\n"
                           "max_connections_per_address = 3\nmax_connections = 50\nthreads = 10\n"
                           "max_body_size = 1M\nbody_memory = 2M\nbody_wait = 1\n";
    ServerConfig fromFile;
    ASSERT_TRUE(fromFile.loadFile(file, error)) << error;
    EXPECT_EQ(fromFile.headerTimeoutSeconds, 7);
    EXPECT_EQ(fromFile.bodyStallSeconds, 8);
    EXPECT_EQ(fromFile.maxConnectionsPerAddress, 3);
    EXPECT_EQ(fromFile.maxConnections, 50);
    EXPECT_EQ(fromFile.threads, 10);
    EXPECT_EQ(fromFile.maxBodySize, 1024 * 1024);
    EXPECT_EQ(fromFile.bodyMemory, 2 * 1024 * 1024);
    EXPECT_EQ(fromFile.bodyWaitSeconds, 1);

    for (const auto& bad : std::vector<std::vector<std::string>>{{"--header-timeout", "0"},
                                                                 {"--threads", "x"},
                                                                 {"--max-connections", "-1"},
                                                                 {"--body-memory", "lots"}})
    {
        ServerConfig c;
        EXPECT_FALSE(c.parseCommandLine(bad, error)) << bad[0];
    }
}

TEST(ServerLimitsConfigTest, LimitsThatContradictEachOtherAreRefused)
{
    // Adds a root and one account to the arguments, so that the call without further arguments
    // passes and the others differ from it only in their limits. A parse error and a failed
    // validation both return false.
    auto validate = [](std::vector<std::string> args, std::string& error) {
        ServerConfig config;
        args.insert(args.begin(), {"--root", "/tmp/x"});
        if (!config.parseCommandLine(args, error))
            return false;
        config.accounts.push_back({"alice", "hash", "", "", 0});
        return config.validate(error);
    };
    std::string error;
    EXPECT_TRUE(validate({}, error)) << error;
    // The per-address limit stays at its default of 16, so 16 threads could all be held by a
    // single address.
    EXPECT_FALSE(validate({"--threads", "16"}, error)) << "16 per address would take every thread";
    EXPECT_NE(error.find("--max-connections-per-address"), std::string::npos);
    EXPECT_FALSE(validate({"--max-connections", "10"}, error));
    // 200M would fit into the default body memory of 256M; it is refused for exceeding the 100M
    // maximum.
    EXPECT_FALSE(validate({"--max-body-size", "200M"}, error));
    EXPECT_FALSE(validate({"--max-body-size", "64M", "--body-memory", "32M"}, error));
}

TEST(ServerLimitsConfigTest, HelpNamesEveryLimitAndItsDefault)
{
    const std::string help = ServerConfig::helpText();
    // The entries with an open parenthesis match only the start of the default, because the help
    // text may go on with a unit or a remark.
    for (const char* text :
         {"--header-timeout SECONDS", "--body-stall-timeout SECONDS", "--max-connections-per-address N",
          "--threads N", "--max-connections N", "--max-body-size BYTES", "--body-memory BYTES", "--body-wait SECONDS",
          "(default 10", "(default 16", "(default 64", "(default 256)", "(default and most 100M", "(default 256M",
          "(default 5", "400", "501"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
    // Compares a fresh config with the same numbers, so that the help text and the real defaults
    // cannot drift apart.
    ServerConfig defaults;
    EXPECT_EQ(defaults.headerTimeoutSeconds, 10);
    EXPECT_EQ(defaults.bodyStallSeconds, 10);
    EXPECT_EQ(defaults.maxConnectionsPerAddress, 16);
    EXPECT_EQ(defaults.threads, 64);
    EXPECT_EQ(defaults.maxConnections, 256);
    EXPECT_EQ(defaults.maxBodySize, 100 * 1024 * 1024);
    EXPECT_EQ(defaults.bodyMemory, 256 * 1024 * 1024);
    EXPECT_EQ(defaults.bodyWaitSeconds, 5);
}

} // namespace

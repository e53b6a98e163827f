/*
 * Drives the settings dialog inside a started application and judges it by three traces: the
 * messages and busy texts the prompter recorded, the visibility of the dialog, and the
 * configuration the runner holds. A test starts the app, fills the fields through the fixture,
 * sends the button event and then compares these traces. The connection check meets either a real
 * server process or a local HTTP server with canned replies, so that both accepted and refused
 * answers can be reached. The app must be started before the fields or the runner are touched,
 * because both are found through pointers in the shared UI state.
 */
#include "app/FSAppRunner.h"
#include "local/FSSyncDB.h"
#include "tests/net/HttpFixture.h"
#include "tests/support/ServerProcess.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/MyApp.h"
#include "ui/MyDialog.h"
#include "ui/UiState.h"

#include <Poco/Net/HTTPCookie.h>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

namespace Nobrel::Test {

namespace {

class SettingsDialogTest : public UiTest
{
protected:
    void fill(const std::string& url, const std::string& account, const std::string& password,
              const std::string& answer = "")
    {
        // The URL goes in first because a change of that field rewrites the account field. In the
        // other order the account given here would be replaced by the proposal.
        dialog().urlField()->SetValue(wxString::FromUTF8(url));
        dialog().accountField()->SetValue(wxString::FromUTF8(account));
        dialog().passwordField()->SetValue(wxString::FromUTF8(password));
        dialog().remoteAnswerField()->SetValue(wxString::FromUTF8(answer));
    }

    /// Presses "&Apply" through its button event.
    void apply()
    {
        // ProcessEvent runs the handler before it returns, so a test can look at messages and
        // stored settings right after apply() without pumping events.
        wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
        click.SetEventObject(dialog().FindWindow(wxID_OK));
        dialog().GetEventHandler()->ProcessEvent(click);
    }

    // Empty when nothing was recorded, so a missing message fails the comparison instead of
    // calling back() on an empty vector. Messages from earlier steps count until the test clears
    // the list.
    std::string lastMessage() const { return prompter.messages.empty() ? "" : prompter.messages.back().text; }

    // Empty as long as no settings were stored, which is how the tests prove that a refused Apply
    // wrote nothing.
    std::string storedUrl() { return runner().getServerConfig().url; }
};

/// A server that logs alice in and answers the two checks as told.
struct ScriptedServer
{
    HttpFixture http;
    // The login succeeds the same way in each case. Just the status and the plugin list vary, so a
    // refusal can be traced to one of these two documents.
    ScriptedServer(const std::string& statusXml, const std::string& pluginsXml)
    {
        http.on("/core/getauthenticationinfo", reply("<response><info><profile>alice</profile></info></response>"));
        http.on("/core/loginprofile", [](const RecordedRequest&, Poco::Net::HTTPServerResponse& response) {
            response.addCookie(Poco::Net::HTTPCookie("sid", "s1"));
            answer(response, commandXml("1", "welcome"));
        });
        http.on("/core/getsystemstatus", reply(statusXml));
        http.on("/core/getpluginlaunchlist", reply(pluginsXml));
    }
};

} // namespace

TEST_F(SettingsDialogTest, UrlFieldProposesTheAccount)
{
    ASSERT_TRUE(startApp());
    // No stored settings: the dialog is shown at start-up with "http://".
    EXPECT_TRUE(dialog().IsShown());
    EXPECT_EQ(dialog().urlField()->GetValue(), "http://");

    // The proposal is the first label of the host: "alice" from alice.relay.example.net, with or
    // without a port. A path after the host, a numeric address, an empty first label or a missing
    // host proposes nothing.
    const struct
    {
        std::string url, account;
    } cases[] = {
        {"http://alice.relay.example.net", "alice"},
        {"https://alice.relay.example.net:8443", "alice"},
        {"http://alice.relay.example.net/sync", ""},
        {"http://192.168.1.20", ""},
        {"http://alice", "alice"},
        {"http://.relay.net", ""},
        {"http:", ""},
    };
    for (const auto& c : cases)
    {
        dialog().accountField()->SetValue("previous");
        // SetValue sends a text event, unlike ChangeValue, so the dialog reacts as it does to
        // typing.
        dialog().urlField()->SetValue(c.url);
        EXPECT_EQ(dialog().accountField()->GetValue().utf8_string(), c.account) << c.url;
    }

    // Clearing the field puts the scheme back at once and clears the account.
    dialog().accountField()->SetValue("alice");
    dialog().urlField()->SetValue("");
    EXPECT_EQ(dialog().urlField()->GetValue(), "http://");
    EXPECT_EQ(dialog().accountField()->GetValue(), "");
    takeScreenshot("settings-dialog");
}

TEST_F(SettingsDialogTest, ApplyRefusesBadValuesWithoutContactingAnyone)
{
    ASSERT_TRUE(startApp());
    const struct
    {
        std::string url, account, password, message;
    } cases[] = {
        {"HTTP://host", "alice", "pw", "Invalid Device URL specified"},
        {"host", "alice", "pw", "Invalid Device URL specified"},
        {"http://host", "", "pw", "Invalid account specified"},
        {"http://host", "alice", "", "Invalid password specified"},
    };
    for (const auto& c : cases)
    {
        // The list is emptied per case so that the size check below proves exactly one message for
        // this Apply.
        prompter.messages.clear();
        fill(c.url, c.account, c.password);
        apply();
        ASSERT_EQ(prompter.messages.size(), 1u) << c.url;
        EXPECT_EQ(prompter.messages[0].text, c.message);
        EXPECT_EQ(prompter.messages[0].caption, "Failed To Connect");
        EXPECT_EQ(prompter.messages[0].style, wxOK | wxICON_ERROR);
        // The connection check announces itself with a busy text, so an empty list shows that the
        // values were refused before it began.
        EXPECT_TRUE(prompter.busyTexts.empty());
        EXPECT_EQ(dialog().urlField()->GetValue().utf8_string(), c.url);
    }
    EXPECT_EQ(storedUrl(), "");
}

TEST_F(SettingsDialogTest, ConnectionCheckAgainstTheRealServer)
{
    server.addAccount("alice", "right password");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_TRUE(startApp());
    dialog().Show();

    fill(server.url(), "alice", "wrong", "");
    apply();
    EXPECT_EQ(lastMessage(), "Failed to connect to Nobrel Server. Verify that the login information is correct.");
    EXPECT_EQ(prompter.busyTexts, std::vector<std::string>{"Checking connection, Please wait..."});
    // Back at zero means beginBusy and endBusy were paired on the failure path too; otherwise the
    // wait display would stay on.
    EXPECT_EQ(prompter.busyDepth, 0);
    EXPECT_TRUE(dialog().IsShown());
    EXPECT_EQ(dialog().passwordField()->GetValue(), "wrong");
    EXPECT_EQ(storedUrl(), "");
    EXPECT_FALSE(runner().isRunning());

    // Limits that are no whole numbers of KiB/s are refused before any check.
    prompter.messages.clear();
    prompter.busyTexts.clear();
    fill(server.url(), "alice", "right password", "");
    // 1048577 is one past the upper limit. Empty text is refused as well and is not taken for 0,
    // the value that stands for no limit.
    for (const char* bad : {"fast", "-1", "1048577", ""})
    {
        dialog().uploadLimitField()->SetValue(bad);
        apply();
        EXPECT_EQ(lastMessage(),
                  "The transfer limits are whole numbers of KiB per second from 0 to 1048576 (0: no limit).")
            << bad;
    }
    EXPECT_TRUE(prompter.busyTexts.empty());

    prompter.messages.clear();
    fill(server.url(), "alice", "right password", "");
    dialog().keyPassphraseField()->SetValue("key phrase");
    dialog().uploadLimitField()->SetValue("300");
    dialog().downloadLimitField()->SetValue("0");
    apply();
    EXPECT_TRUE(prompter.messages.empty()) << lastMessage();
    EXPECT_FALSE(dialog().IsShown());
    EXPECT_EQ(storedUrl(), server.url());
    EXPECT_EQ(runner().getServerConfig().serverOs, "NOBREL_LINUX");
    // The field is in KiB per second and the configuration in bytes per second: 300 becomes 300 *
    // 1024 = 307200. Zero stays zero and keeps its meaning of no limit.
    EXPECT_EQ(runner().getServerConfig().uploadLimit, 300 * 1024);
    EXPECT_EQ(runner().getServerConfig().downloadLimit, 0);
    EXPECT_TRUE(runner().isRunning());
    // The key's pass phrase is kept protected like the password, and shown again.
    const std::string stored = runner().getDB()->getConfig("config", "clientkeypassphrase", "");
    // A backward search from position 0 can match only at the very start, so this tests for the
    // prefix.
    EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
    EXPECT_EQ(stored.find("key phrase"), std::string::npos);
    EXPECT_EQ(runner().getClientKeyPassphrase(), "key phrase");
    // The field is emptied first, so the text found after loadSettings must come from the stored
    // value and not from the earlier typing.
    dialog().keyPassphraseField()->SetValue("");
    dialog().loadSettings();
    EXPECT_EQ(dialog().keyPassphraseField()->GetValue(), "key phrase");

    // A stopped server: no answer at all, and the stored settings stay.
    const std::string url = server.url();
    server.stop();
    fill(url, "alice", "other password", "");
    apply();
    EXPECT_EQ(lastMessage(), "Failed to connect to Nobrel Server. Verify that the software is running.");
    EXPECT_EQ(runner().getServerConfig().password, "right password");
}

TEST_F(SettingsDialogTest, ServersThatAreNoSyncServers)
{
    ASSERT_TRUE(startApp());
    // Each row spoils one of the two checks. The cloud server does list the sync plugin and fails
    // on its system name; the other has an accepted system name and fails on the plugin list.
    const struct
    {
        const char* name;
        std::string status, plugins, message;
    } cases[] = {
        {"cloud server", "<response><status><OS>NOBREL_CLOUD</OS></status></response>",
         "<response><plugin><name>sync</name></plugin></response>",
         "Failed to connect to Nobrel Server. Not a valid Desktop Server."},
        {"no sync app", "<response><status><OS>NOBREL_LINUX</OS></status></response>",
         "<response><plugin><name>photos</name></plugin></response>",
         "Failed to connect to Nobrel Server. Verify that the sync app is installed on the server"},
    };
    for (const auto& c : cases)
    {
        // A new server for each case, gone at the end of the loop body. It hides the fixture's
        // member of the same name, which this test does not start.
        ScriptedServer server(c.status, c.plugins);
        prompter.messages.clear();
        fill(server.http.url(), "alice", "pw");
        apply();
        EXPECT_EQ(lastMessage(), c.message) << c.name;
        EXPECT_EQ(storedUrl(), "") << c.name;
    }
}

} // namespace Nobrel::Test

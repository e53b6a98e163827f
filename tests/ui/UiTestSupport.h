#pragma once

#include "tests/app/AppTestEnv.h"
#include "tests/support/ServerProcess.h"
#include "ui/Prompter.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace Nobrel::Sync { class MyApp; class MyDialog; class FSAppRunner; }

namespace Nobrel::Test {

/// A Prompter that records what it was asked and answers as scripted.
class RecordingPrompter : public Sync::Prompter
{
public:
    struct Message
    {
        std::string text;
        std::string caption;
        long style;
    };

    int showMessage(const std::string& text, const std::string& caption, long style) override;
    int askChoice(const std::string& text, const std::string& caption, const std::string& yesLabel,
                  const std::string& noLabel) override;
    bool chooseFolder(const std::string& message, const std::string& startFolder, std::string& chosen) override;
    bool chooseItems(const std::string& message, const std::string& caption, const std::vector<std::string>& items,
                     std::vector<bool>& checked) override;
    void beginBusy(const std::string& text) override;
    void endBusy() override;

    std::vector<Message> messages;
    /// The questions with answers of their own: text, caption, the two labels.
    struct Choice
    {
        std::string text;
        std::string caption;
        std::string yesLabel;
        std::string noLabel;
    };
    std::vector<Choice> choices;
    /// The answer to such a question (wxYES, wxNO or wxCANCEL).
    int choiceAnswer = 0;
    std::vector<std::string> busyTexts;
    int busyDepth = 0;
    /// The answer to a Yes/No question (wxYES or wxNO).
    int yesNoAnswer = 0;
    /// The folder the chooser returns; empty: cancelled.
    std::string folderToChoose;
    std::string chooserMessage;
    std::string chooserStart;
    /// The check-box list last shown: its items and their states as offered.
    std::vector<std::string> offeredItems;
    std::vector<bool> offeredChecks;
    /// The states the list returns; empty: cancelled.
    std::vector<bool> itemsAnswer;
};

/// Processes the toolkit's events for about ms milliseconds.
void pumpEvents(int ms);
/// A screenshot into the build's screenshot folder; ADD_FAILURE when a display
/// runs and the picture could not be taken.
void takeScreenshot(const std::string& name);

/// One tray application per test: a private home, data and configuration
/// world, MyApp's start-up with a RecordingPrompter, shut down afterwards.
/// Skips without a display.
class UiTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /// Start-up as the program does it; false when it refused.
    bool startApp();
    Sync::MyApp& app();
    Sync::MyDialog& dialog();
    Sync::FSAppRunner& runner();
    /// Starts the server with account alice, the app, and syncing against it.
    void startSyncing();

    std::unique_ptr<AppTestEnv> env;
    ServerProcess server;
    RecordingPrompter prompter;
    bool started = false;
};

} // namespace Nobrel::Test

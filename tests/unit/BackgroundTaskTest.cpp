#include "support/BackgroundTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using Nobrel::Misc::BackgroundTask;

TEST(BackgroundTaskTest, RunsOnceAndAgainAndStopsWhenAsked)
{
    std::atomic<int> runs{0};
    BackgroundTask* self = nullptr;
    auto task = std::make_unique<BackgroundTask>("test", [&] {
        ++runs;
        while (!self->isStopped())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    self = task.get();
    ASSERT_TRUE(task->start());
    EXPECT_TRUE(task->isRunning());
    EXPECT_FALSE(task->start()); // one run at a time
    task->stop();
    EXPECT_FALSE(task->isRunning());
    EXPECT_EQ(runs, 1);

    ASSERT_TRUE(task->start());
    EXPECT_FALSE(task->isStopped());
    task->stop();
    EXPECT_EQ(runs, 2);
}

TEST(BackgroundTaskTest, WhatTheBodyUsesOutlivesItUntilTheJoin)
{
    // The owner destroys its state as soon as the task says it is done: with
    // a join behind that word, the body has let go of everything by then.
    for (int i = 0; i < 200; ++i)
    {
        auto state = std::make_unique<std::atomic<int>>(0);
        auto task = std::make_unique<BackgroundTask>("test", [&] { state->store(i); });
        ASSERT_TRUE(task->start());
        task->wait();
        EXPECT_FALSE(task->isRunning());
        EXPECT_EQ(state->load(), i);
        task.reset();
        state.reset();
    }
}

TEST(BackgroundTaskTest, GoingAwayStopsAndJoinsARunningBody)
{
    std::atomic<bool> ended{false};
    {
        BackgroundTask* self = nullptr;
        auto task = std::make_unique<BackgroundTask>("test", [&] {
            while (!self->isStopped())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ended = true;
        });
        self = task.get();
        ASSERT_TRUE(task->start());
        task.reset();
        // Reset destroyed it only after the body returned.
        EXPECT_TRUE(ended);
    }
}

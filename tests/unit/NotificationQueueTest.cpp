/*
 * Checks that queued items come out in insertion order, that items offered in embedded mode are
 * discarded, and that one thread can insert while another takes. getNextItem does not wait: its
 * return value tells whether there was an item, and the three output strings are filled only when
 * there was.
 */
#include "support/NotificationQueue.h"

#include <gtest/gtest.h>

#include <thread>

using Nobrel::System::NotificationQueue;

TEST(NotificationQueue, FirstInFirstOut)
{
    NotificationQueue queue;
    std::string title;
    std::string message;
    std::string extra;
    EXPECT_FALSE(queue.getNextItem(title, message, extra));

    queue.insertItem("Nobrel Sync", "first", "", true);
    queue.insertItem("Other", "second", "extra", false);
    EXPECT_EQ(queue.size(), 2u);

    ASSERT_TRUE(queue.getNextItem(title, message, extra));
    EXPECT_EQ(title, "Nobrel Sync");
    EXPECT_EQ(message, "first");
    EXPECT_EQ(extra, "");
    ASSERT_TRUE(queue.getNextItem(title, message, extra));
    EXPECT_EQ(title, "Other");
    EXPECT_EQ(message, "second");
    EXPECT_EQ(extra, "extra");

    EXPECT_FALSE(queue.getNextItem(title, message, extra));
    EXPECT_EQ(message, "second"); // untouched when there is nothing
    EXPECT_EQ(queue.size(), 0u);
}

TEST(NotificationQueue, EmbeddedModeDropsInserts)
{
    NotificationQueue queue;
    queue.insertItem("t", "kept", "", true);
    queue.embeddedMode(true);
    // The mode acts on insertion, not on retrieval: "kept" was queued before the switch, so it
    // still counts and is handed out later.
    queue.insertItem("t", "dropped", "", true);
    EXPECT_EQ(queue.size(), 1u);

    queue.embeddedMode(false);
    queue.insertItem("t", "queued", "", true);
    std::string title;
    std::string message;
    std::string extra;
    ASSERT_TRUE(queue.getNextItem(title, message, extra));
    EXPECT_EQ(message, "kept");
    ASSERT_TRUE(queue.getNextItem(title, message, extra));
    EXPECT_EQ(message, "queued");
    EXPECT_FALSE(queue.getNextItem(title, message, extra));
}

TEST(NotificationQueue, ProducerAndConsumerOverlap)
{
    constexpr int kItems = 20000;
    NotificationQueue queue;
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i)
            queue.insertItem("Nobrel Sync", std::to_string(i), "", true);
    });

    int received = 0;
    bool inOrder = true;
    std::string title;
    std::string message;
    std::string extra;
    while (received < kItems)
    {
        // False only means that the consumer has run ahead of the producer, so the loop yields and
        // asks again.
        if (!queue.getNextItem(title, message, extra))
        {
            std::this_thread::yield();
            continue;
        }
        // The producer sends "0", "1", "2" and so on, so the number already received is also the
        // next expected text.
        inOrder = inOrder && message == std::to_string(received);
        ++received;
    }
    producer.join();

    EXPECT_EQ(received, kItems);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(queue.getNextItem(title, message, extra));
}

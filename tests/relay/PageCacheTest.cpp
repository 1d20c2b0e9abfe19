// The rendered-page cache on its own: versions, the byte bound, the order pages leave in.
#include "relay/PageCache.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using quillet::relay::PageCache;

namespace {

std::string Key(int i) {
    return "sina/home/" + std::to_string(i);
}

} // namespace

TEST(PageCache, ServesAPageOnlyForTheVersionItWasRenderedAt) {
    PageCache cache(1 << 20);
    cache.Put("k", 5, "page five");
    ASSERT_NE(cache.Find("k", 5), nullptr);
    EXPECT_EQ(*cache.Find("k", 5), "page five");
    EXPECT_EQ(cache.Find("k", 6), nullptr); // the store moved on
    EXPECT_EQ(cache.Find("k", 5), nullptr); // and the old page is gone for good
    EXPECT_EQ(cache.Bytes(), 0u);

    // A slow request that read an older version does not replace a newer page.
    cache.Put("k", 7, "page seven");
    cache.Put("k", 6, "page six");
    ASSERT_NE(cache.Find("k", 7), nullptr);
    EXPECT_EQ(*cache.Find("k", 7), "page seven");
    cache.Put("k", 8, "page eight");
    EXPECT_EQ(cache.Find("k", 7), nullptr);
    EXPECT_EQ(*cache.Find("k", 8), "page eight");
}

TEST(PageCache, FilledPastItsBoundHoldsItAndDropsTheLeastRecentlyUsed) {
    constexpr size_t kBound = 256 * 1024;
    PageCache cache(kBound);
    const std::string page(4000, 'x');
    // Page 0 is asked for all along, so it stays; the others come and go oldest first.
    cache.Put(Key(0), 1, page);
    for (int i = 1; i < 2000; ++i) {
        cache.Put(Key(i), 1, page);
        ASSERT_LE(cache.Bytes(), kBound) << "after " << i << " pages";
        ASSERT_NE(cache.Find(Key(0), 1), nullptr) << "the page in use left after " << i;
    }
    EXPECT_GT(cache.Bytes(), kBound / 2);
    EXPECT_NE(cache.Find(Key(1999), 1), nullptr);
    EXPECT_EQ(cache.Find(Key(1), 1), nullptr);
    // A page larger than a shard's share is rendered every time rather than kept.
    cache.Put("huge", 1, std::string(kBound, 'y'));
    EXPECT_EQ(cache.Find("huge", 1), nullptr);
    EXPECT_LE(cache.Bytes(), kBound);
}

TEST(PageCache, WorkerThreadsTogetherKeepTheBound) {
    constexpr size_t kBound = 128 * 1024;
    PageCache cache(kBound);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                const int key = (i * 7 + t) % 300;
                const std::string page(500 + key, char('a' + key % 26));
                if (const auto found = cache.Find(Key(key), key % 5)) {
                    wrong += *found != page;
                } else {
                    cache.Put(Key(key), key % 5, page);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.Bytes(), kBound);
}

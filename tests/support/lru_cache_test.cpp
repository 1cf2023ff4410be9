/*
 * Checks the eviction order, the fill-on-miss path and the thread use of LruCache. Recency shows
 * only through which keys survive an insertion beyond the capacity, and a get() that hits changes
 * it, so the order of calls in a test matters.
 */
#include "support/lru_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::LruCache;

TEST(LruCache, DropsTheLeastRecentlyUsedEntry) {
  LruCache<int, std::string> cache(2);
  cache.put(1, "one");
  cache.put(2, "two");
  ASSERT_TRUE(cache.get(1));  // 2 is now the oldest
  cache.put(3, "three");
  EXPECT_TRUE(cache.get(1));
  EXPECT_FALSE(cache.get(2));
  EXPECT_TRUE(cache.get(3));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(LruCache, CapacityZeroKeepsEverything) {
  LruCache<int, int> cache(0);
  for (int i = 0; i < 1000; ++i) cache.put(i, i * i);
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_EQ(*cache.get(0), 0);
  EXPECT_EQ(*cache.get(999), 999 * 999);
}

TEST(LruCache, ComputesOnceAndRemembersTheValue) {
  LruCache<std::string, int> cache(12);
  int calls = 0;
  // Returns 1, then 2, so a second computation would also show in the value.
  auto compute = [&] { return ++calls; };
  EXPECT_EQ(cache.get_or_compute("a", compute), 1);
  EXPECT_EQ(cache.get_or_compute("a", compute), 1);
  EXPECT_EQ(calls, 1);
}

TEST(LruCache, AFailedComputationStoresNothing) {
  LruCache<std::string, int> cache(12);
  // The return type is spelled out because a lambda that just throws would return void.
  EXPECT_THROW(cache.get_or_compute("a", []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_FALSE(cache.get("a"));
  EXPECT_EQ(cache.get_or_compute("a", [] { return 7; }), 7);
}

TEST(LruCache, RefreshingAnEntryKeepsItAlive) {
  LruCache<int, int> cache(2);
  cache.put(1, 10);
  cache.put(2, 20);
  cache.put(1, 11);  // a re-put counts as a use
  cache.put(3, 30);
  EXPECT_EQ(*cache.get(1), 11);
  EXPECT_FALSE(cache.get(2));
}

TEST(LruCache, StaysConsistentUnderConcurrentFills) {
  LruCache<int, int> cache(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache] {
      for (int i = 0; i < 2000; ++i) {
        // 16 keys for 8 places keep evictions going while the threads fill. The value depends on
        // the key alone, so it is right whichever thread computed it.
        int key = i % 16;
        EXPECT_EQ(cache.get_or_compute(key, [key] { return key * 3; }), key * 3);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 8u);
}

}  // namespace

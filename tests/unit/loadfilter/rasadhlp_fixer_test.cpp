#include "loadfilter/rasadhlp_fixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PublishedPath, FirstPublicationStaysForGood) {
  PublishedPath path;
  EXPECT_EQ(path.Get(), L"");
  path.Publish(std::wstring(PublishedPath::kCapacity, L'x'));  // no room for the terminator
  EXPECT_EQ(path.Get(), L"");
  // The text refused for its length must not use up the single publication, so this one still gets
  // in.
  path.Publish(L"C:\\windows\\system32\\rasadhlp.dll");
  path.Publish(L"D:\\other\\rasadhlp.dll");
  EXPECT_EQ(path.Get(), L"C:\\windows\\system32\\rasadhlp.dll");
}

// Readers racing with several publishers see nothing or one whole text.
TEST(PublishedPath, ReadersNeverSeeAPartlyStoredText) {
  for (int round = 0; round < 50; ++round) {
    // A holder takes one publication for good, so the race can be run again only on a new one.
    PublishedPath path;
    const std::wstring texts[] = {std::wstring(200, L'a'), std::wstring(200, L'b')};
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 200; ++n) {
          // Threads 0 and 1 publish and read, threads 2 and 3 only read; the test on i also keeps
          // the index inside the two texts.
          if (i < 2) path.Publish(texts[i]);
          const std::wstring_view seen = path.Get();
          if (!seen.empty() && seen != texts[0] && seen != texts[1]) torn.store(true);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_TRUE(path.Get() == texts[0] || path.Get() == texts[1]);
  }
}

TEST(IsOsVersionAtLeast, ComparesWithTheRunningSystem) {
  EXPECT_TRUE(IsOsVersionAtLeast(0, 0, 0));
  EXPECT_TRUE(IsOsVersionAtLeast(5, 1, 0));
  EXPECT_FALSE(IsOsVersionAtLeast(100, 0, 0));
}

TEST(IsRasadhlpFixProcess, NotOutsideTheWordProcessor) { EXPECT_FALSE(IsRasadhlpFixProcess()); }

}  // namespace

// The script modules' registry of live handles under many threads at once:
// every number handed out is distinct and finds its own record, and every
// record is destroyed exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "handle_registry.h"

namespace vesper::napi {
namespace {

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 500;

// The records are the slots of one array; destroying one counts it.
struct Records {
    std::vector<std::atomic<int>> destroyed;
    explicit Records(size_t count) : destroyed(count) {}
};
Records *records = nullptr;
int64_t *first_record = nullptr;

void count_destroyed(void *object) {
    const size_t index = static_cast<size_t>(static_cast<int64_t *>(object) - first_record);
    records->destroyed[index].fetch_add(1);
}

TEST(HandleRegistry, ThreadsAddingAndClosingAtOnceGetDistinctNumbersThatFindTheirOwnRecords) {
    const size_t count = size_t{kThreads} * kRoundsPerThread;
    std::vector<int64_t> objects(count);
    Records counted(count);
    records = &counted;
    first_record = objects.data();
    HandleRegistry registry{count_destroyed, 1, {}, {}};

    // Each thread registers its records one by one; it closes every other one
    // at once and keeps the rest, and looks each number up while the other
    // threads add and close theirs. All start together.
    std::vector<std::vector<int64_t>> handed_out(kThreads);
    std::vector<int> wrong_lookups(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int round = 0; round < kRoundsPerThread; ++round) {
                void *object = &objects[size_t{static_cast<size_t>(t)} * kRoundsPerThread + round];
                const int64_t handle = registry_add(registry, object);
                handed_out[t].push_back(handle);
                {
                    HandleUse use(registry, handle, round % 3 == 0);
                    if (use.object != object) ++wrong_lookups[t];
                }
                if (round % 2 == 0) {
                    registry_close(registry, handle);
                    if (registry_is_live(registry, handle)) ++wrong_lookups[t];
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();

    std::vector<int64_t> all;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong_lookups[t], 0) << "thread " << t;
        all.insert(all.end(), handed_out[t].begin(), handed_out[t].end());
    }
    EXPECT_EQ(std::count(all.begin(), all.end(), 0), 0);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number was handed out twice";
    EXPECT_EQ(registry.handles.size(), count / 2);

    // The kept handles still find their records after everything; closing
    // them destroys each record once, the others having gone at their close.
    for (int t = 0; t < kThreads; ++t) {
        for (int round = 1; round < kRoundsPerThread; round += 2) {
            const int64_t handle = handed_out[t][round];
            HandleUse use(registry, handle, false);
            EXPECT_EQ(use.object, &objects[size_t{static_cast<size_t>(t)} * kRoundsPerThread + round]);
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int round = 1; round < kRoundsPerThread; round += 2) registry_close(registry, handed_out[t][round]);
    }
    EXPECT_TRUE(registry.handles.empty());
    for (size_t index = 0; index < count; ++index) {
        EXPECT_EQ(counted.destroyed[index].load(), 1) << "record " << index;
    }
    records = nullptr;
    first_record = nullptr;
}

}  // namespace
}  // namespace vesper::napi

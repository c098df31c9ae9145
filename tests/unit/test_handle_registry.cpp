// The script modules' registry of live handles under many threads at once:
// every number handed out is distinct and finds its own record, and every
// record is destroyed exactly once; an environment that ends closes the
// handles that belong to it alone.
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

// The handles of two script environments (any distinct addresses stand for
// them). Ending one closes the handles it opened that no other environment
// has used: at once when idle, after its last use when one is running.
TEST(HandleRegistry, AnEndingEnvironmentClosesTheHandlesThatAreItsAlone) {
    std::vector<int64_t> objects(6);
    Records counted(objects.size());
    records = &counted;
    first_record = objects.data();
    HandleRegistry registry{count_destroyed, 1, {}, {}};
    const int worker = 0, main_thread = 0;
    const void *ending = &worker;
    const void *other = &main_thread;

    const int64_t idle = registry_add(registry, &objects[0], ending);
    const int64_t used_here = registry_add(registry, &objects[1], ending);
    const int64_t shared = registry_add(registry, &objects[2], ending);
    const int64_t running = registry_add(registry, &objects[3], ending);
    const int64_t others = registry_add(registry, &objects[4], other);
    const int64_t no_home = registry_add(registry, &objects[5]);
    { HandleUse use(registry, used_here, true, ending); }
    { HandleUse use(registry, shared, false, other); }       // shared from here on
    { HandleUse use(registry, shared, false, ending); }      // ... even when used at home again
    { HandleUse use(registry, no_home, false, ending); }
    {
        HandleUse use(registry, running, true, ending);
        EXPECT_EQ(registry_close_home(registry, ending), 3u);
        EXPECT_EQ(use.object, &objects[3]);  // a running use keeps its record
        EXPECT_EQ(counted.destroyed[3].load(), 0);
        EXPECT_FALSE(registry_is_live(registry, running));
    }
    const int expected_destroyed[] = {1, 1, 0, 1, 0, 0};
    for (size_t k = 0; k < objects.size(); ++k) EXPECT_EQ(counted.destroyed[k].load(), expected_destroyed[k]) << k;
    for (const int64_t handle : {idle, used_here, running}) EXPECT_FALSE(registry_is_live(registry, handle));
    for (const int64_t handle : {shared, others, no_home}) EXPECT_TRUE(registry_is_live(registry, handle));
    EXPECT_EQ(registry_close_home(registry, ending), 0u);
    EXPECT_EQ(registry_close_home(registry, nullptr), 0u);  // null is no environment
    for (const int64_t handle : {shared, others, no_home}) registry_close(registry, handle);
    for (size_t k = 0; k < objects.size(); ++k) EXPECT_EQ(counted.destroyed[k].load(), 1) << k;
    EXPECT_TRUE(registry.handles.empty());
    records = nullptr;
    first_record = nullptr;
}

}  // namespace
}  // namespace vesper::napi

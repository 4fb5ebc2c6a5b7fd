#include "platform/heap.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sanitizer.hpp"

namespace qx::platform {
namespace {

// Resident bytes of this process.
size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The arenas the C library reports in malloc_info's <heap nr=...> elements.
int arena_count() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    if (!out) return -1;
    ::malloc_info(0, out);
    std::fclose(out);
    int n = 0;
    for (const char* p = text; (p = std::strstr(p, "<heap nr=")); ++p) ++n;
    std::free(text);
    return n;
}

// 32 MiB of touched blocks freed between blocks still in use, so that the
// heap can neither merge them into its top nor give them back by shrinking.
struct StrandedHeap {
    static constexpr size_t kBlock = 64 * 1024, kBlocks = 1024;
    StrandedHeap() {
        blocks.reserve(kBlocks);
        for (size_t i = 0; i < kBlocks; ++i) {
            blocks.push_back(std::malloc(kBlock));
            std::memset(blocks.back(), 0x5a, kBlock);
        }
        for (size_t i = 0; i < kBlocks; i += 2) std::free(std::exchange(blocks[i], nullptr));
    }
    ~StrandedHeap() {
        for (void* b : blocks) std::free(b);
    }
    std::vector<void*> blocks;
};

TEST(Heap, ReleasesFreePagesOnlyPastTheSlack) {
    struct Case {
        const char* name;
        size_t slack;
        bool released;
    };
    const Case cases[] = {
        {"more free than the slack", 4u << 20, true},
        {"less free than the slack", 1u << 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StrandedHeap stranded;
        const size_t free_before = free_heap_bytes();
        if (free_before < (24u << 20))
            GTEST_SKIP() << "this allocator does not report its free heap (" << free_before << " bytes)";
        const size_t rss_before = resident_bytes();
        EXPECT_GE(release_free_heap(c.slack), 24u << 20);
        const size_t rss_after = resident_bytes();
        if (c.released)
            EXPECT_LT(rss_after + (16u << 20), rss_before)
                << "resident " << rss_before << " -> " << rss_after << " bytes";
        else
            EXPECT_GT(rss_after + (8u << 20), rss_before)
                << "resident " << rss_before << " -> " << rss_after << " bytes";
    }
}

TEST(Heap, ThreadsShareTheCappedArenas) {
    // The cap holds for arenas made after it: ctest runs each test in a
    // process of its own, where no other thread has allocated yet.
    limit_heap_arenas(2);
    constexpr int kThreads = 8;
    std::vector<void*> held(kThreads);  // kept past the threads, so no allocation is optimised away
    std::barrier all(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            held[i] = std::malloc(1000);
            all.arrive_and_wait();  // every thread holds a block at once
        });
    for (auto& t : threads) t.join();
    for (void* p : held) std::free(p);
    const int arenas = arena_count();
    ASSERT_GT(arenas, 0) << "malloc_info reported no heap";
    EXPECT_LE(arenas, 2) << "eight allocating threads made " << arenas << " arenas under a cap of two";
}

// Page faults a thread takes while it fills and frees 3 MiB of small blocks
// eight times over, after one round to warm up: the work of a page's answer,
// which builds about as much and lets it all go when the answer is out.
long faults_over_rounds_of_three_mib() {
    constexpr size_t kBlock = 4096, kBlocks = 768, kRounds = 8;
    long faults = -1;
    std::thread worker([&] {
        auto round = [] {
            std::vector<void*> blocks(kBlocks);
            for (void*& b : blocks) {
                b = std::malloc(kBlock);
                std::memset(b, 0x5a, kBlock);
            }
            for (void* b : blocks) std::free(b);
        };
        round();
        rusage before{}, after{};
        ::getrusage(RUSAGE_THREAD, &before);
        for (size_t r = 0; r < kRounds; ++r) round();
        ::getrusage(RUSAGE_THREAD, &after);
        faults = after.ru_minflt - before.ru_minflt;
    });
    worker.join();
    return faults;
}

TEST(Heap, KeptFreeHeapServesTheNextRoundWithoutFaultingItIn) {
    if (test::kUnderSanitizer)
        GTEST_SKIP() << "a sanitizer's allocator replaces the C library's, whose settings this checks";
    // Each test runs in a process of its own: the settings hold for this one.
    limit_heap_arenas(2);
    keep_free_heap(4u << 20);
    const long faults = faults_over_rounds_of_three_mib();
    // Without the kept slack every round gives its 3 MiB back when it frees
    // the last block and faults all 768 pages in again: over 6,000 faults.
    EXPECT_LT(faults, 200) << "page faults over eight rounds of 3 MiB that the heap could have kept";
}

}  // namespace
}  // namespace qx::platform

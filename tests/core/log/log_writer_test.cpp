#include "core/log/log_writer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

namespace qx::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records lines; while closed, a write waits (for at most 10 s) until it opens.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int writing = 0;  // writes waiting at the gate
    std::vector<std::string> lines;

    void set_open(bool o) {
        {
            std::lock_guard g(mu);
            open = o;
        }
        cv.notify_all();
    }
    // Waits until a write is held at the closed gate.
    bool wait_writing() {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 10s, [&] { return writing > 0; });
    }
    size_t count() {
        std::lock_guard g(mu);
        return lines.size();
    }
};

class GateSink final : public LineSink {
public:
    explicit GateSink(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::error_code write_all(std::string_view line) override {
        std::unique_lock lk(gate_->mu);
        ++gate_->writing;
        gate_->cv.notify_all();
        gate_->cv.wait_for(lk, 10s, [&] { return gate_->open; });
        --gate_->writing;
        gate_->lines.emplace_back(line);
        return {};
    }

private:
    std::shared_ptr<Gate> gate_;
};

TEST(NonBlockingWriter, WritesInOrderAndDroppingTheGuardFlushesWhatWasQueued) {
    auto gate = std::make_shared<Gate>();
    gate->set_open(false);
    auto [writer, guard] = NonBlockingWriter::start(std::make_unique<GateSink>(gate));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer->try_send("line " + std::to_string(i) + "\n"));
    gate->set_open(true);
    { auto g = std::move(guard); }
    ASSERT_EQ(gate->count(), 1000u);
    for (size_t i = 0; i < 1000; ++i) EXPECT_EQ(gate->lines[i], "line " + std::to_string(i) + "\n");
    EXPECT_FALSE(writer->try_send("after\n"));  // refused once stopped
}

// How many lines the worker wrote, and the sleeps it took
// for want of lines: how many lines it had written before each, and how
// long it might sleep (zero: until a line comes).
struct Writes {
    std::atomic<int> count{0};
    std::mutex mu;
    std::vector<std::pair<int, SteadyClock::duration>> sleeps;

    size_t sleeps_after(int lines) {
        std::lock_guard g(mu);
        size_t n = 0;
        for (const auto& s : sleeps) n += s.first == lines;
        return n;
    }
};

class SleepRecordingSink final : public LineSink {
public:
    explicit SleepRecordingSink(std::shared_ptr<Writes> writes) : writes_(std::move(writes)) {}
    std::error_code write_all(std::string_view) override {
        writes_->count.fetch_add(1);
        return {};
    }
    void on_sleep(SteadyClock::duration longest) override {
        std::lock_guard g(writes_->mu);
        writes_->sleeps.emplace_back(writes_->count.load(), longest);
    }

private:
    std::shared_ptr<Writes> writes_;
};

// Without upkeep to do, the worker sleeps with no time limit once it has
// written what came, and only a line wakes it: one sleep per line, none
// bounded (a worker that woke to look again would sleep again).
TEST(NonBlockingWriter, AnIdleWorkerSleepsUntilALineComes) {
    auto writes = std::make_shared<Writes>();
    auto [writer, guard] = NonBlockingWriter::start(std::make_unique<SleepRecordingSink>(writes));
    ASSERT_TRUE(writer->try_send("first\n"));
    (void)test::eventually([&] { return writes->sleeps_after(1) >= 1; });
    ASSERT_EQ(writes->sleeps_after(1), 1u) << "waited 10 s for the worker to write one line and sleep";
    ASSERT_TRUE(writer->try_send("second\n"));
    (void)test::eventually([&] { return writes->count.load() >= 2; });
    { auto g = std::move(guard); }
    EXPECT_EQ(writes->count.load(), 2);
    EXPECT_EQ(writes->sleeps_after(1), 1u) << "the idle worker woke with nothing to write";
    std::lock_guard g(writes->mu);
    for (const auto& [lines, longest] : writes->sleeps)
        EXPECT_EQ(longest, SteadyClock::duration::zero()) << "a sleep after " << lines << " lines had a time limit";
}

// A sink that asks for upkeep while idle: the worker calls it each time no
// line has come for its period, and still writes the lines that come.
class IdleSink final : public LineSink {
public:
    explicit IdleSink(std::shared_ptr<Writes> idles) : idles_(std::move(idles)) {}
    std::error_code write_all(std::string_view) override { return {}; }
    SteadyClock::duration idle_period() const override { return 20ms; }
    void on_idle() override { idles_->count.fetch_add(1); }

private:
    std::shared_ptr<Writes> idles_;
};

TEST(NonBlockingWriter, AnIdleWorkerWakesForTheSinksUpkeepWhenItAsks) {
    auto idles = std::make_shared<Writes>();
    auto [writer, guard] = NonBlockingWriter::start(std::make_unique<IdleSink>(idles));
    ASSERT_TRUE(writer->try_send("first\n"));
    (void)test::eventually([&] { return idles->count.load() >= 3; });
    EXPECT_GE(idles->count.load(), 3) << "the idle worker did not call the sink's upkeep";
    { auto g = std::move(guard); }  // the stop is not held up by the idle waits
}

TEST(NonBlockingWriter, FullQueueDropsAtOnce) {
    auto gate = std::make_shared<Gate>();
    gate->set_open(false);
    auto [writer, guard] = NonBlockingWriter::start(std::make_unique<GateSink>(gate), 3);
    ASSERT_TRUE(writer->try_send("held\n"));
    ASSERT_TRUE(gate->wait_writing());  // the worker holds the first line
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(writer->try_send("queued\n"));
    // The gate stays shut: a send that waited for room would wait for ever,
    // or for as long as its own bound. The bound is room for a loaded machine.
    auto t = Clock::now();
    EXPECT_FALSE(writer->try_send("dropped\n"));
    EXPECT_LT(Clock::now() - t, 500ms);
    gate->set_open(true);
    { auto g = std::move(guard); }
    EXPECT_EQ(gate->lines, (std::vector<std::string>{"held\n", "queued\n", "queued\n", "queued\n"}));
}

TEST(NonBlockingWriter, StopWaitsAtMostOneSecondForAStuckWorker) {
    auto gate = std::make_shared<Gate>();
    gate->set_open(false);
    auto [writer, guard] = NonBlockingWriter::start(std::make_unique<GateSink>(gate));
    ASSERT_TRUE(writer->try_send("stuck\n"));
    ASSERT_TRUE(gate->wait_writing());
    auto t = Clock::now();
    { auto g = std::move(guard); }
    auto took = Clock::now() - t;
    // The one second, not the stuck worker (for ever); the rest is room for
    // a loaded machine.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
    gate->set_open(true);  // the worker left running ends on its own
}

TEST(NonBlockingWriter, StopSkipsTheFlushWhenTheQueueHasNoRoomFor100ms) {
    auto gate = std::make_shared<Gate>();
    gate->set_open(false);
    auto [writer, guard] = NonBlockingWriter::start(std::make_unique<GateSink>(gate), 1);
    ASSERT_TRUE(writer->try_send("stuck\n"));
    ASSERT_TRUE(gate->wait_writing());
    ASSERT_TRUE(writer->try_send("queued\n"));
    auto t = Clock::now();
    { auto g = std::move(guard); }
    auto took = Clock::now() - t;
    // The 100 ms for room, not also the second a flush would wait for the
    // stuck worker; the rest is room for a loaded machine.
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 1000ms);
    EXPECT_FALSE(writer->try_send("after\n"));
    gate->set_open(true);
    // The worker, left on its own, still writes what was queued before the stop.
    (void)test::eventually([&] { return gate->count() >= 2; }, 5s);
    EXPECT_EQ(gate->lines, (std::vector<std::string>{"stuck\n", "queued\n"}));
}

}  // namespace
}  // namespace qx::log

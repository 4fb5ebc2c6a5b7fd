// The store's care on its worker, as the daemon runs it: what a use of the
// store on another thread sets off (a renewal here) runs on the worker,
// and that use returns without waiting for it.
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include "collector/daemon/task_supervisor.hpp"
#include "collector/store_care/store_carry.hpp"
#include "core/store/summary_store.hpp"
#include "core/sync.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

TEST(StoreCareWorker, ARenewalSetOffElsewhereRunsOnTheWorkerAndTheUseReturns) {
    test::TempDir dir;
    StoreContext state;
    state.db_path = dir / "collector.db";
    {
        auto opened = open_encrypted_store(state.db_path, test::kFixtureDekHex);
        ASSERT_TRUE(opened.ok()) << opened.error().compact();
        *state.store.lock() = std::move(*opened);
    }
    Latch began, let_go, returned;
    std::atomic<std::thread::id> renewed_on{};
    state.store.set_renewal([&](StoreConnection& conn) {
        if (!conn.damage()) return;
        renewed_on = std::this_thread::get_id();
        began.raise();
        // Held until the use on the other thread has returned, or the test
        // gives up on it.
        (void)let_go.wait_for(std::stop_token{}, 60s);
        conn = StoreConnection();
    });

    hand_store_care_to_worker(state);
    TaskSupervisor tasks;
    std::atomic<std::thread::id> worker{};
    Latch worker_known;
    tasks.start("qx-store-care", [&](std::stop_token stop) {
        worker = std::this_thread::get_id();
        worker_known.raise();
        run_store_care(stop, state, {},
                       std::make_shared<const SecretString>(std::string(test::kFixtureDekHex)));
    });
    ASSERT_TRUE(worker_known.wait_for(std::stop_token{}, 30s));

    std::atomic<std::thread::id> user{};
    std::jthread use([&] {
        user = std::this_thread::get_id();
        {
            auto store = state.store.lock();
            store->note_damage_found(Error("database disk image is malformed", ErrorKind::Other, SQLITE_CORRUPT));
        }
        returned.raise();
    });
    ASSERT_TRUE(began.wait_for(std::stop_token{}, 30s));
    // The renewal is held, and the use has returned all the same.
    EXPECT_TRUE(returned.wait_for(std::stop_token{}, 30s));
    let_go.raise();
    use.join();
    EXPECT_EQ(renewed_on.load(), worker.load());
    EXPECT_NE(renewed_on.load(), user.load());

    const auto report = tasks.stop_and_join(std::chrono::steady_clock::now() + 30s);
    EXPECT_TRUE(report.late.empty());
    EXPECT_FALSE(state.store.lock()->is_open());
}

}  // namespace
}  // namespace qx::collector

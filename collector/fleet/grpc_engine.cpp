#include "collector/fleet/grpc_engine.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/sync.hpp"

namespace qx::collector {

namespace {

namespace ee = grpc_event_engine::experimental;
using EngineClock = std::chrono::steady_clock;

// A task gRPC handed over: a closure it keeps owning, or a function the
// engine owns and destroys once it has run or been cancelled.
using EngineTask = std::variant<ee::EventEngine::Closure*, absl::AnyInvocable<void()>>;

// Tasks in the order they run: by due time, then by the order they came.
using EngineKey = std::pair<EngineClock::time_point, uint64_t>;

// What the engine's thread shares with the engine: the thread keeps it alive
// until it ends, so that an engine destroyed by one of its own tasks leaves
// the thread something to return to.
struct EngineQueue {
    Mutex mu;
    std::condition_variable cv;
    std::map<EngineKey, EngineTask> tasks QX_GUARDED_BY(mu);
    std::unordered_map<uint64_t, EngineClock::time_point> due_of QX_GUARDED_BY(mu);  // the cancellable ones
    uint64_t next_id QX_GUARDED_BY(mu) = 1;
    bool stopping QX_GUARDED_BY(mu) = false;
    std::thread::id worker QX_GUARDED_BY(mu);
};

void run_engine_tasks(const std::shared_ptr<EngineQueue>& q) {
    MutexLock lk(q->mu);
    while (!q->stopping) {
        if (q->tasks.empty()) {
            q->cv.wait(lk.waitable());
            continue;
        }
        auto first = q->tasks.begin();
        // A copy: Cancel or the engine's end may erase the node while this waits.
        const EngineClock::time_point due = first->first.first;
        if (due > EngineClock::now()) {
            q->cv.wait_until(lk.waitable(), due);
            continue;
        }
        EngineTask task = std::move(first->second);
        q->due_of.erase(first->first.second);
        q->tasks.erase(first);
        lk.unlock();
        if (auto* closure = std::get_if<ee::EventEngine::Closure*>(&task))
            (*closure)->Run();
        else
            std::get<absl::AnyInvocable<void()>>(task)();
        task = EngineTask{};  // what the function held goes before the lock is taken again
        lk.lock();
    }
}

class OwnGrpcEngine final : public ee::EventEngine {
public:
    // The lock, taken once the queue is made, orders the queue's first state
    // before whichever thread takes it next. gRPC hands a new engine to its own
    // threads, and the first task may come from one of them, through
    // synchronisation of its own that ThreadSanitizer cannot see; without this,
    // the engine's thread reading the queue looks unordered against its
    // construction.
    OwnGrpcEngine() { MutexLock g(q_->mu); }

    ~OwnGrpcEngine() override {
        std::map<EngineKey, EngineTask> dropped;
        {
            MutexLock g(q_->mu);
            q_->stopping = true;
            dropped.swap(q_->tasks);
            q_->due_of.clear();
        }
        q_->cv.notify_all();
        dropped.clear();
        if (!worker_.joinable()) return;
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();  // dropped by its own task: the thread ends when the task returns
        else
            worker_.join();
    }

    bool IsWorkerThread() override {
        MutexLock g(q_->mu);
        return q_->worker == std::this_thread::get_id();
    }

    std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override {
        // gRPC resolves names itself; its own engine ends the process here too.
        std::fputs("qx-collector: gRPC asked its engine for a name resolver, which this build has not got\n",
                   stderr);
        std::abort();
    }

    void Run(Closure* closure) override { (void)add(EngineClock::time_point::min(), closure, false); }
    void Run(absl::AnyInvocable<void()> closure) override {
        (void)add(EngineClock::time_point::min(), std::move(closure), false);
    }

    TaskHandle RunAfter(Duration when, Closure* closure) override { return add(due_after(when), closure, true); }
    TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
        return add(due_after(when), std::move(closure), true);
    }

    bool Cancel(TaskHandle handle) override {
        EngineTask dropped;
        {
            MutexLock g(q_->mu);
            const auto id = static_cast<uint64_t>(handle.keys[0]);
            auto due = q_->due_of.find(id);
            if (due == q_->due_of.end()) return false;  // run, running, cancelled, or never ours
            auto task = q_->tasks.find(EngineKey{due->second, id});
            dropped = std::move(task->second);
            q_->tasks.erase(task);
            q_->due_of.erase(due);
        }
        return true;
    }

    absl::StatusOr<std::unique_ptr<Listener>> CreateListener(Listener::AcceptCallback,
                                                              absl::AnyInvocable<void(absl::Status)>,
                                                              const ee::EndpointConfig&,
                                                              std::unique_ptr<ee::MemoryAllocatorFactory>) override {
        return absl::UnimplementedError("this process's gRPC engine does not listen");
    }

    ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress&, const ee::EndpointConfig&,
                             ee::MemoryAllocator, Duration) override {
        // The answer comes as a task, as the engine's callers expect.
        Run([cb = std::move(on_connect)]() mutable {
            cb(absl::UnimplementedError("this process's gRPC engine does not connect"));
        });
        return ConnectionHandle{{0, 0}};
    }

    bool CancelConnect(ConnectionHandle) override { return false; }

private:
    // A delay too long to add to the clock's reading is as good as never.
    static EngineClock::time_point due_after(Duration when) {
        constexpr Duration kNever = std::chrono::hours(24 * 365 * 100);
        return EngineClock::now() + std::min(when, kNever);
    }

    TaskHandle add(EngineClock::time_point due, EngineTask task, bool cancellable) {
        uint64_t id = 0;
        {
            MutexLock g(q_->mu);
            id = q_->next_id++;
            q_->tasks.emplace(EngineKey{due, id}, std::move(task));
            if (cancellable) q_->due_of.emplace(id, due);
            if (!worker_.joinable()) {
                worker_ = std::thread([q = q_] {
                    name_this_thread("qx-grpc-engine");
                    run_engine_tasks(q);
                });
                q_->worker = worker_.get_id();
            }
        }
        q_->cv.notify_one();
        return TaskHandle{{static_cast<intptr_t>(id), 0}};
    }

    const std::shared_ptr<EngineQueue> q_ = std::make_shared<EngineQueue>();
    std::thread worker_;  // under q_->mu
};

}  // namespace

std::unique_ptr<grpc_event_engine::experimental::EventEngine> make_grpc_engine() {
    return std::make_unique<OwnGrpcEngine>();
}

void use_own_grpc_engine() {
    static std::once_flag once;
    std::call_once(once, [] { ee::SetEventEngineFactory([] { return make_grpc_engine(); }); });
}

}  // namespace qx::collector

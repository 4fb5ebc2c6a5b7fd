// The daemon's long-lived tasks (setup page, heartbeat, collect loop, status
// writer): each on a std::jthread of its own, named, with one stop token
// they all share. At the stop the supervisor asks them all to stop, waits
// for them up to a deadline, joins those that ended and names those that did
// not, as a database waits for its background work before it closes. A task
// still running at the deadline is let go (detached): the process ends
// around it.
//
// What a task must do: wait with the token it is given (sleep_until,
// Latch/Notify/BoundedQueue waits, a condition variable's wait with the
// token), never with a plain sleep, and return once it is stopped. What no
// token interrupts is left to the deadline: a call already blocked in the
// system or in a library (a source's sample in flight, which the collect
// loop's end waits for; a store step holding the store's lock).
//
// The stream to the fleet is not among the tasks: it runs on the start-up
// thread, waits between sessions with token(), and says goodbye on the stop
// signal (collector/process/stop.hpp).
//
// Thread contract: start() from the thread that runs start-up;
// stop_and_join() from the stop work, which may come while start-up is still
// starting tasks (a task started after it gets a stopped token and is left
// to the process's end); token(), stop_requested() and running() from any
// thread. What the tasks' threads share with the supervisor is kept alive by
// them, so a task let go at the deadline may go on running after it.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/sync.hpp"

namespace qx::collector {

class TaskSupervisor {
public:
    using Body = std::function<void(std::stop_token)>;

    // What a stop found: the tasks joined, and those still running at the
    // deadline, by name, each in the order they were started.
    struct StopReport {
        std::vector<std::string> joined;
        std::vector<std::string> late;
    };

    explicit TaskSupervisor(const SteadyClock& clock = system_steady_clock());
    // Stops what is still running, as stop_and_join with no time to wait.
    ~TaskSupervisor();
    TaskSupervisor(const TaskSupervisor&) = delete;
    TaskSupervisor& operator=(const TaskSupervisor&) = delete;

    // Starts `body` on a thread named `name` (15 bytes kept) with the shared
    // stop token. After a stop, the body is called with the token already
    // stopped. Throws std::system_error when no thread can be made, as
    // std::thread does. `body` may be move-only.
    template <typename F>
    void start(std::string name, F body) {
        auto held = std::make_shared<F>(std::move(body));
        start_body(std::move(name), [held](std::stop_token stop) { (*held)(stop); });
    }

    // The token every task is given: for work the start-up thread does
    // itself, beside the tasks.
    std::stop_token token() const { return source_.get_token(); }
    bool stop_requested() const { return source_.stop_requested(); }
    // How many tasks started have not ended yet.
    size_t running() const;

    // Asks every task to stop, waits until they have all ended or
    // `deadline` has passed, joins those that ended and lets the others go.
    // Logs the tasks stopped, or, as a warning, those that did not stop in
    // time by name. A second call reports nothing more.
    StopReport stop_and_join(SteadyClock::time_point deadline);

private:
    void start_body(std::string name, Body body);

    struct Shared;
    struct Task {
        std::string name;
        std::jthread thread;
    };

    const SteadyClock& clock_;
    std::stop_source source_;
    std::shared_ptr<Shared> shared_;
    // Taken by start and through the whole of stop_and_join: a stop may come
    // while start-up is still starting tasks.
    Mutex tasks_mu_;
    std::vector<Task> tasks_ QX_GUARDED_BY(tasks_mu_);
};

}  // namespace qx::collector

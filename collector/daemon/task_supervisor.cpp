#include "collector/daemon/task_supervisor.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "core/log/log.hpp"
#include "core/log/log_targets.hpp"

namespace qx::collector {

// What the tasks' threads share with the supervisor: kept by each thread, so
// that a task let go at the deadline never reaches a supervisor gone.
struct TaskSupervisor::Shared {
    Mutex mu;
    std::condition_variable_any ended_cv;
    // One per task started, in order: set as its thread's last act.
    std::vector<bool> ended QX_GUARDED_BY(mu);
};

namespace {

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ',';
        out += n;
    }
    return out;
}

}  // namespace

TaskSupervisor::TaskSupervisor(const SteadyClock& clock) : clock_(clock), shared_(std::make_shared<Shared>()) {}

TaskSupervisor::~TaskSupervisor() { (void)stop_and_join(clock_.now()); }

void TaskSupervisor::start_body(std::string name, Body body) {
    MutexLock tasks_lock(tasks_mu_);
    size_t index = 0;
    {
        MutexLock lock(shared_->mu);
        index = shared_->ended.size();
        shared_->ended.push_back(false);
    }
    std::jthread thread;
    try {
        thread = std::jthread([shared = shared_, index, token = source_.get_token(), thread_name = name,
                               body = std::move(body)]() mutable {
            name_this_thread(thread_name.c_str());
            body(token);
            // What the body holds goes before the task counts as ended, so
            // that the join after it waits for nothing of the task's own.
            body = nullptr;
            {
                MutexLock lock(shared->mu);
                shared->ended[index] = true;
            }
            shared->ended_cv.notify_all();
        });
    } catch (...) {
        // Never started: nothing to wait for.
        MutexLock lock(shared_->mu);
        shared_->ended.pop_back();
        throw;
    }
    tasks_.push_back(Task{std::move(name), std::move(thread)});
}

size_t TaskSupervisor::running() const {
    MutexLock lock(shared_->mu);
    return static_cast<size_t>(std::count(shared_->ended.begin(), shared_->ended.end(), false));
}

TaskSupervisor::StopReport TaskSupervisor::stop_and_join(SteadyClock::time_point deadline) {
    MutexLock tasks_lock(tasks_mu_);
    source_.request_stop();
    std::vector<bool> ended;
    {
        MutexLock lock(shared_->mu);
        clock_.wait_until(shared_->ended_cv, lock.waitable(), std::stop_token{}, deadline, [&]() QX_REQUIRES(shared_->mu) {
            for (bool e : shared_->ended)
                if (!e) return false;
            return true;
        });
        ended = shared_->ended;
    }
    StopReport report;
    for (size_t i = 0; i < tasks_.size(); ++i) {
        Task& t = tasks_[i];
        if (!t.thread.joinable()) continue;  // joined or let go by an earlier call
        if (ended[i]) {
            t.thread.join();
            report.joined.push_back(t.name);
        } else {
            t.thread.detach();
            report.late.push_back(t.name);
        }
    }
    if (report.late.empty()) {
        if (!report.joined.empty())
            QX_INFO(log::kCollectorLogTarget, "Every task stopped in time", {"event", "collector.tasks_stopped"},
                    {"tasks", join_names(report.joined)});
    } else {
        QX_WARN(log::kCollectorLogTarget,
                "Some tasks did not stop within the stop's time - the process ends without them",
                {"event", "collector.tasks_late"}, {"late", join_names(report.late)},
                {"tasks", join_names(report.joined)});
    }
    return report;
}

}  // namespace qx::collector

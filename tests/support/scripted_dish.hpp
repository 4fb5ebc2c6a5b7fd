// A DishCaller double for the starlink source's cycle tests: replies scripted
// per command, a log of the commands asked in order, and a gate that holds
// the calls of one command until released.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "source/dish/dish_caller.hpp"

namespace qx::test {

class ScriptedDish final : public DishCaller, public std::enable_shared_from_this<ScriptedDish> {
public:
    using Reply = std::function<Result<std::string>()>;

    void set(std::string command, std::string json) {
        std::lock_guard lock(mu_);
        replies_[std::move(command)] = [json] { return Result<std::string>(json); };
    }
    void fail(std::string command, std::string message) {
        std::lock_guard lock(mu_);
        replies_[std::move(command)] = [message] { return Result<std::string>(Error(message)); };
    }
    // Calls of `command` wait until release().
    void hold(std::string command) {
        std::lock_guard lock(mu_);
        held_ = std::move(command);
    }
    void release() {
        std::lock_guard lock(mu_);
        held_.clear();
        cv_.notify_all();
    }

    Result<std::string> call(std::string_view command) override {
        std::unique_lock lock(mu_);
        log_.emplace_back(command);
        cv_.notify_all();
        cv_.wait(lock, [&] { return held_ != command; });
        auto it = replies_.find(std::string(command));
        if (it == replies_.end()) return Error("dish request failed: unimplemented");
        Reply reply = it->second;
        lock.unlock();
        return reply();
    }
    const std::string& address() const override { return address_; }
    std::shared_ptr<DishCaller> caller() { return std::shared_ptr<DishCaller>(shared_from_this()); }
    void set_held_reply(const std::string&) {}

    std::vector<std::string> log() const {
        std::lock_guard lock(mu_);
        return log_;
    }
    // The commands asked since the previous call of take_log.
    std::vector<std::string> take_log() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out(log_.begin() + static_cast<long>(seen_), log_.end());
        seen_ = log_.size();
        return out;
    }
    size_t count(std::string_view command) const {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& c : log_) n += c == command;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Reply, std::less<>> replies_;
    std::vector<std::string> log_;
    size_t seen_ = 0;
    std::string held_;
    std::string address_ = "http://127.0.0.1:1";
};

}  // namespace qx::test

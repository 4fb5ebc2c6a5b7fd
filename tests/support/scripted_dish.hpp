// The dish doubles of the starlink cycle's tests, with one scripting
// interface, so that a test runs with either: ScriptedDish, a DishCaller in
// process, and PeerDish, the fake dish peer (fake_dish.hpp) on 127.0.0.1
// behind the real dish client. Each answers per command as set (a reply or
// a failure), holds the calls of one command until released, and keeps the
// commands asked in order (AskedCommands).
//
// Thread contract: ScriptedDish is called from any thread (the source's
// fetches among them); PeerDish's scripting and AskedCommands belong to the
// test's thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "source/dish/dish_caller.hpp"
#include "source/dish/dish_client.hpp"
#include "source/dish/starlink_source.hpp"
#include "tests/support/fake_dish.hpp"

namespace qx::test {

// The commands a double was asked, in order: all of them, those since the
// previous take_log, and how many of one.
class AskedCommands {
public:
    virtual ~AskedCommands() = default;
    virtual std::vector<std::string> log() const = 0;
    std::vector<std::string> take_log() {
        std::vector<std::string> all = log();
        std::vector<std::string> out(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return out;
    }
    size_t count(std::string_view command) const {
        const std::vector<std::string> all = log();
        return static_cast<size_t>(std::count(all.begin(), all.end(), command));
    }

private:
    size_t seen_ = 0;
};

class ScriptedDish final : public DishCaller, public AskedCommands, public std::enable_shared_from_this<ScriptedDish> {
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
    // (What PeerDish answers a held call with; a held call here answers as set.)
    void set_held_reply(const std::string&) {}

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

    std::vector<std::string> log() const override {
        std::lock_guard lock(mu_);
        return log_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Reply, std::less<>> replies_;
    std::vector<std::string> log_;
    std::string held_;
    std::string address_ = "http://127.0.0.1:1";
};

class PeerDish final : public AskedCommands {
public:
    static constexpr unsigned kPeerDishLimitS = 30;

    PeerDish() {
        // A limit far past the held replies' delay, so that a loaded machine
        // never cuts one short (the daemon's own limit is kDishRequestLimitS).
        auto client = connect_dish_channel(fake_.address(), std::nullopt, kPeerDishLimitS);
        if (!client) throw std::runtime_error(client.error().compact());
        caller_ = make_dish_caller(std::move(*client));
    }
    std::shared_ptr<DishCaller> caller() const { return caller_; }

    void set(const std::string& command, std::string json) { fake_.script(command, FakeReply::of_json(std::move(json))); }
    void fail(const std::string& command, std::string message) {
        fake_.script(command, FakeReply::failing(grpc::StatusCode::UNAVAILABLE, std::move(message)));
    }
    // Replies to `command` come five seconds late (well within the limit):
    // time enough for a few cycles to find the call still running.
    void hold(const std::string& command) {
        held_ = command;
        FakeReply r = FakeReply::of_json(held_reply_);
        r.delay = std::chrono::milliseconds(5000);
        fake_.script(command, r);
    }
    void release() { fake_.script(held_, FakeReply::of_json(held_reply_)); }
    void set_held_reply(std::string json) { held_reply_ = std::move(json); }

    std::vector<std::string> log() const override {
        std::vector<std::string> out;
        for (const auto& c : fake_.calls()) out.push_back(c.command);
        return out;
    }

private:
    FakeDish fake_;
    std::shared_ptr<DishCaller> caller_;
    std::string held_;
    std::string held_reply_ = "{}";
};

}  // namespace qx::test

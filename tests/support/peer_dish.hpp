// The fake dish peer on 127.0.0.1 behind the real dish client, with the
// scripting calls of ScriptedDish, so the starlink cycle's tests run over
// loopback gRPC as well as in process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "source/dish/dish_client.hpp"
#include "source/dish/starlink_source.hpp"
#include "tests/support/fake_dish.hpp"

namespace qx::test {

class PeerDish {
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

    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& c : fake_.calls()) out.push_back(c.command);
        return out;
    }
    std::vector<std::string> take_log() {
        std::vector<std::string> all = log();
        std::vector<std::string> out(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return out;
    }
    size_t count(const std::string& command) const {
        size_t n = 0;
        for (const auto& c : fake_.calls()) n += c.command == command;
        return n;
    }

private:
    FakeDish fake_;
    std::shared_ptr<DishCaller> caller_;
    size_t seen_ = 0;
    std::string held_;
    std::string held_reply_ = "{}";
};

}  // namespace qx::test

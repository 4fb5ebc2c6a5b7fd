/*
 * Captures log events into one process-wide list that every LogCapture shares. The first live
 * LogCapture installs a Capture subscriber, which turns each event's fields to text and appends
 * the event under g_mu. g_users counts the live captures, and the last one to end releases the
 * subscriber into a list that is never freed. events, with_message and clear all act on that same
 * list, so two captures alive at once see and clear each other's events.
 */
#include "tests/support/log_capture.hpp"

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log/log_sink.hpp"
#include "core/log/said_once.hpp"

namespace qx::test {

namespace {

std::mutex g_mu;
std::vector<CapturedEvent> g_events;

// Booleans become "true"/"false" and strings are copied. Display gives its text, Bytes gives only
// its size (three bytes read "3 bytes"), and every other type goes through fmt.
std::string value_text(const log::Field::Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>)
                return std::string(x);
            else if constexpr (std::is_same_v<T, log::Display>) return x.text;
            else if constexpr (std::is_same_v<T, log::Bytes>) return fmt::format("{} bytes", x.data.size());
            else return fmt::format("{}", x);
        },
        v);
}

class Capture final : public log::Subscriber {
public:
    Capture() : Subscriber(*log::Filter::parse("debug")) {}
    void on_event(const log::Event& e) override {
        CapturedEvent c{std::string(log::level_name(e.level)), std::string(e.target), std::string(e.message), {}};
        for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.name), value_text(f.value));
        std::lock_guard lock(g_mu);
        g_events.push_back(std::move(c));
    }
};

// The LogCaptures alive, and whether theirs is the global subscriber.
std::mutex g_users_mu;
size_t g_users = 0;
bool g_installed = false;

// The captures uninstalled so far. A thread of an earlier test may still be
// inside one, so none is ever destroyed.
std::vector<log::Subscriber*>& retired() {
    // Allocated with new and never deleted, so the list and the subscribers in it outlive static
    // destruction for any thread still logging.
    static auto* list = new std::vector<log::Subscriber*>;
    return *list;
}

bool install() {
    std::lock_guard lock(g_users_mu);
    // Only the first user installs. Later ones return the first one's result, so if that install
    // failed every capture alive reports failure. g_users is counted even on failure, which keeps
    // uninstall balanced.
    if (g_users++ > 0) return g_installed;
    // The test sees the messages said once per process as if it were the
    // process's first.
    log::forget_said_once();
    g_installed = log::install_global_subscriber(std::make_unique<Capture>());
    return g_installed;
}

void uninstall() {
    std::lock_guard lock(g_users_mu);
    // When the install failed, g_installed is false and nothing is released, so the subscriber
    // that was already there stays in place.
    if (--g_users > 0 || !g_installed) return;
    g_installed = false;
    retired().push_back(log::release_global_subscriber());
}

}  // namespace

std::string CapturedEvent::field(const std::string& name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return "<absent>";
}

LogCapture::LogCapture() {
    // clear runs even when install failed.
    EXPECT_TRUE(install()) << "another log subscriber is installed in this process";
    clear();
}

LogCapture::~LogCapture() { uninstall(); }

std::vector<CapturedEvent> LogCapture::events() const {
    std::lock_guard lock(g_mu);
    return g_events;
}

// Filters a copy taken by events(), so g_mu is not held while comparing messages.
std::vector<CapturedEvent> LogCapture::with_message(const std::string& message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events())
        if (e.message == message) out.push_back(e);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(g_mu);
    g_events.clear();
}

}  // namespace qx::test

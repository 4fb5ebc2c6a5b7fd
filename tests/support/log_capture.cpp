#include "tests/support/log_capture.hpp"

#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log/log_sink.hpp"

namespace qx::test {

namespace {

std::mutex g_mu;
std::vector<CapturedEvent> g_events;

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

bool install() {
    static const bool installed = log::install_global_subscriber(std::make_unique<Capture>());
    return installed;
}

}  // namespace

std::string CapturedEvent::field(const std::string& name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return "<absent>";
}

LogCapture::LogCapture() {
    EXPECT_TRUE(install()) << "another log subscriber is installed in this process";
    clear();
}

std::vector<CapturedEvent> LogCapture::events() const {
    std::lock_guard lock(g_mu);
    return g_events;
}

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

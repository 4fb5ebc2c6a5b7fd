// Runs a piece of a test in a forked child (log_child.hpp) with JSON logging
// at debug level set up as the program would, and hands back its log lines.
#pragma once

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/log/logging.hpp"
#include "tests/support/log_child.hpp"

namespace qx::test {

struct LoggedRun {
    int exit_code = -1;
    std::string err;
    std::vector<json::Value> lines;

    // The lines whose message is `message`.
    std::vector<json::Value> with_message(std::string_view message) const {
        std::vector<json::Value> out;
        for (const auto& l : lines)
            if (l.is_object() && l.value("message", std::string()) == message) out.push_back(l);
        return out;
    }
};

// `body` returns 0 when its own checks passed, another code naming the failed one.
// With `log_dir`, the child also writes collector.log there, which `body` can
// watch to wait for a line of its own.
inline LoggedRun run_logged(const std::function<int()>& body, const EnvList& env = {},
                            std::optional<std::filesystem::path> log_dir = std::nullopt) {
    auto r = run_child(
        [&] {
            log::init_logging({.filter = "debug", .dir = log_dir, .format = log::LogFormat::Json});
            return body();
        },
        env);
    LoggedRun out;
    out.exit_code = r.exited ? r.exit_code : -1;
    out.err = r.err;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);)
        if (auto v = json::parse_strict(line)) out.lines.push_back(std::move(*v));
    return out;
}

}  // namespace qx::test

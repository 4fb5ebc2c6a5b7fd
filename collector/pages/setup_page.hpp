// The localhost setup page: its address setting, and the two ways the daemon
// runs it (waiting for enrolment, or beside an enrolled daemon).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "collector/config.hpp"
#include "core/error.hpp"

namespace qx::collector {

inline constexpr uint16_t kSetupPagePort = 41700;

// The setup page always listens on 127.0.0.1.
struct SetupPageAddress {
    uint16_t port = kSetupPagePort;
    std::string to_string() const;
    bool operator==(const SetupPageAddress&) const = default;
};

// QX_SETUP_PAGE when set (even empty), else the `setup_page` setting, else on.
// "0", "off" and "false" disable the page; a port number (optionally with
// "+") picks the port; anything else is the default port.
std::optional<SetupPageAddress> setup_page_bind(const Config& config, const EnvLookup& env);
std::optional<SetupPageAddress> setup_page_bind(const Config& config);

// Waiting mode: serves the page for a collector that is not enrolled. It
// ends only with the process (after an enrolment through the page), so it
// returns only an error.
Error run_setup_page_waiting(const Config& config, const std::filesystem::path& data_dir);

// Companion mode: the task that keeps the page available beside an enrolled
// daemon for the life of the process.
void serve_setup_page(std::stop_token stop, Config config, std::filesystem::path data_dir,
                      SetupPageAddress addr);

}  // namespace qx::collector

/*
 * Handles the fleet's onboard-page command and chooses the setting at start-up. A command is
 * compared with the stored file and persisted only when it differs. Unless a local override is
 * set, its effective setting is then published on the context's channel. At start, the local
 * override wins, then the stored file, then loopback.
 */
#include "collector/state/onboard_setting.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log_targets.hpp"
#include "collector/data_dir/data_files.hpp"
#include "collector/state/state.hpp"
#include "core/log/log.hpp"
#include "core/staged_file.hpp"

namespace qx::collector {
namespace {

std::string json_string(std::string_view s) {
    // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. Non-ASCII
    // characters are kept unescaped.
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status persist(const std::filesystem::path& data_dir, const std::string& bytes) {
    const auto target = data_file_path(data_dir, DataFile::RemoteSetting);
    // `tmp` serves only to name the staged file in error texts.
    const auto tmp = data_dir / fs::fixed_staged_name(target.filename().string());
    const auto failed = [&](const Error& e) {
        // An error with a code is shown as its strerror text; otherwise its own message is used.
        return Error(fmt::format("{}: {}", tmp.string(), e.code() ? std::strerror(e.code()) : e.message()));
    };
    auto staged =
        fs::StagedFile::create(target, {.mode = 0666, .apply_umask = true, .durable = false, .fixed_name = true});
    if (!staged) return failed(staged.error());
    // A write failure is returned as it is, without the staged name added.
    if (Status written = staged->write(bytes); !written) return written;
    if (Status placed = staged->commit(); !placed)
        return Error(fmt::format("rename {}: {}", tmp.string(), std::strerror(placed.error().code())));
    return {};
}

}  // namespace

std::string local_status_json(const RemoteSetting& remote) {
    return fmt::format("{{\n  \"enabled\": {},\n  \"bind\": {},\n  \"site_name\": {}\n}}",
                       remote.enabled ? "true" : "false", json_string(remote.bind), json_string(remote.site_name));
}

std::string apply_remote_onboard_setting(const std::filesystem::path& data_dir, OnboardContext& onboard, bool enabled,
                                         std::string_view bind, std::string_view site_name) {
    RemoteSetting remote{enabled, std::string(bind), std::string(site_name)};
    // A missing or malformed stored file compares unequal, so it is rewritten. A repeat of the
    // stored command writes and logs nothing.
    const bool unchanged = load_remote_setting(data_dir) == remote;
    if (!unchanged) {
        if (Status saved = persist(data_dir, local_status_json(remote)); !saved)
            QX_WARN(log::kLocalStatusLogTarget, "Could not persist the remote onboard-page setting",
                    {"error", saved.error().message()});
    }
    // The command is still recorded, and initial_onboard_setting reads it at a start that has no
    // local override.
    if (onboard.onboard_local_override) {
        if (!unchanged)
            QX_INFO(log::kLocalStatusLogTarget,
                    "Remote onboard-page setting recorded — local override (QX_LOCAL_STATUS / collector.toml) stays "
                    "in charge",
                    {"event", "collector.local_status_remote"}, {"enabled", enabled}, {"applied", false});
        return "recorded — local override pinned";
    }
    OnboardSetting effective = effective_onboard_setting(remote);
    const bool bound = effective.bind.has_value();
    // Logs only when the channel reports a change. `bound` is taken before `effective` is moved.
    if (onboard.onboard_setting.publish_if_changed(std::move(effective)))
        QX_INFO(log::kLocalStatusLogTarget, "Remote onboard-page setting applied",
                {"event", "collector.local_status_remote"}, {"enabled", enabled}, {"applied", bound});
    if (!enabled) return "applied — page off";
    // Enabled with an invalid bind still leaves the page off; the error was logged in
    // effective_onboard_setting.
    return bound ? "applied" : "recorded — bind invalid, page stays off";
}

OnboardSetting initial_onboard_setting(const Config& config, const std::filesystem::path& data_dir) {
    if (config.local_status) {
        OnboardSetting out;
        // Under a local override, the site name comes from config alone and the stored fleet file
        // is not read.
        out.site_name = config.site_name;
        OnboardBind b = parse_onboard_setting(*config.local_status);
        if (auto* bound = std::get_if<onboard::Bind>(&b)) {
            out.bind = bound->addr;
        } else if (auto* bad = std::get_if<onboard::Invalid>(&b)) {
            QX_ERROR(log::kLocalStatusLogTarget, "Onboard status setting invalid — staying OFF",
                     {"event", "collector.local_status_bind_failed"}, {"error", bad->message});
        }
        return out;
    }
    if (auto stored = load_remote_setting(data_dir)) return effective_onboard_setting(*stored);
    // Without an override or a valid stored file, the page listens on loopback only.
    return OnboardSetting{SocketAddress{"127.0.0.1", kOnboardPort}, config.site_name};
}

}  // namespace qx::collector

// The fleet's commands: each ServerCommand handed over by the stream's
// receive loop goes to its owner, is answered on the stream where it calls
// for an answer, and leaves the log lines operators look for.
//
// Thread contract: one FleetCommandDispatch per daemon, called only from the
// receive loop of the one running session, so commands never overlap. It
// keeps no state between commands; what it changes lives in the contexts
// it is given (CommandContexts, taken through their own locks, one at a
// time, never nested) and in the handlers' files. The contexts must outlive
// the dispatch.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "collector/state/state.hpp"
#include "collector/fleet/decommission.hpp"
#include "collector/fleet/stream_session.hpp"
#include "collector/fleet/update_command.hpp"
#include "collector/location/location_reader.hpp"
#include "core/clock.hpp"

namespace qx::collector {

// The operations the commands call, replaceable for tests; an empty
// function is the real operation.
struct CommandHandlers {
    const WallClock* wall = &system_wall_clock();
    // SpeedTest: the outcome text (run_speed_test).
    std::function<std::string()> speed_test;
    // Reboot: the outcome text for the resolved dish address (reboot_dish).
    std::function<std::string(std::string_view)> reboot;
    // Decommission: how the task waits and ends the process, and how it is
    // started (start_decommission).
    DecommissionOptions decommission;
    std::function<void(std::filesystem::path, DecommissionOptions)> start_decommission;
    // SetLocation: how a new GPS reader is started.
    GpsReaderOptions gps;
    // UpdateCollector: where the updater units are looked for, the limit,
    // the self-update's settings (its tasks: the dispatch's own unless set).
    UpdateCommandOptions update;
};

// What the commands read and change of the daemon's state.
struct CommandContexts {
    // The daemon's own state holds them all.
    CommandContexts(CollectorState& state)
        : identity(state), live(state), onboard(state), location(state), commands(state) {}

    const IdentityContext& identity;  // the data directory, the dish's address, the key
    LiveContext& live;                // LiveMode's lease
    OnboardContext& onboard;          // LocalStatus
    LocationContext& location;        // SetLocation
    FleetCommandContext& commands;    // Renew and RenewedCert, Decommission
};

class FleetCommandDispatch final : public CommandDispatch {
public:
    explicit FleetCommandDispatch(CommandContexts contexts, CommandHandlers handlers = {});
    After dispatch(const pb::ServerCommand& command, const SendFn& reply) override;

private:
    CommandContexts ctx_;
    CommandHandlers handlers_;
    // Stopped and joined first when the dispatch goes.
    SelfUpdateTasks self_updates_;
};

// LiveMode: raises live_until_ms to now + lease_secs and wakes the
// collection loop when no lease was running (never lowers the end).
void extend_live_lease(LiveContext& live, uint32_t lease_secs, int64_t now_ms);

// SetPingTargets: the override, then ping-targets.txt of `data_dir` (the
// trimmed spec written in place, or the file removed for a blank spec).
// True when the file step succeeded; removing a missing file is a failure.
bool apply_ping_targets(const std::filesystem::path& data_dir, std::string_view spec);

}  // namespace qx::collector

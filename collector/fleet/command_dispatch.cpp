/*
 * Routes each decoded ServerCommand by its oneof case to the operation that owns it, and tells the
 * session whether to continue or end. Answers go back through the session's send function as
 * CommandResult or RenewalCsr messages; cases without a handler are only logged. State changes
 * land in the daemon contexts held by reference. Each CommandHandlers function that is set
 * replaces the built-in operation, so tests can avoid real reboots, speed tests and process exits.
 */
#include "collector/fleet/command_dispatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "collector/enrolment/deny_list_install.hpp"
#include "collector/enrolment/renewal.hpp"
#include "collector/enrolment/trust_anchors.hpp"
#include "collector/location/location.hpp"
#include "core/log/log_targets.hpp"
#include "collector/data_dir/data_files.hpp"
#include "collector/state/onboard_setting.hpp"
#include "core/fs.hpp"
#include "core/log/log.hpp"
#include "core/text.hpp"
#include "source/dish/dish_address.hpp"
#include "source/dish/dish_tools.hpp"
#include "source/network/ping_targets.hpp"

namespace qx::collector {

namespace {

pb::CollectorMessage command_result(const std::string& command_id, std::string outcome) {
    pb::CollectorMessage m;
    auto* r = m.mutable_command_result();
    r->set_command_id(command_id);
    r->set_outcome(std::move(outcome));
    return m;
}

// A command with no handler in this build: said once in the log, not answered.
void unavailable(const pb::ServerCommand& command) {
    // A oneof case's value is the member's field number, so the descriptor yields its name for the
    // log; an unset command (case 0) finds no field and logs as unknown.
    const auto* field = pb::ServerCommand::descriptor()->FindFieldByNumber(command.command_case());
    QX_WARN(log::kStreamLogTarget, "Fleet command not available in this build \u2014 not answered",
            {"event", "collector.command_unavailable"}, {"command_id", command.command_id()},
            {"command", field ? field->name() : std::string("unknown")});
}

}  // namespace

void extend_live_lease(LiveContext& live, uint32_t lease_secs, int64_t now_ms) {
    // Worked example: now 10000 ms and a 30 s lease give an end of 40000 ms; the multiply is done
    // in 64 bits, so even the largest uint32 lease cannot overflow.
    const int64_t end = now_ms + static_cast<int64_t>(lease_secs) * 1000;
    const int64_t before = raise_to(live.live_until_ms, end);
    // Only a lease that was not running wakes the loop; a waiter that is not
    // waiting yet keeps no permit (it reads live_until_ms on its next tick).
    if (before < now_ms) live.live_wakeup.notify_waiters();
}

bool apply_ping_targets(const std::filesystem::path& data_dir, std::string_view spec) {
    // The in-memory override takes the spec as given, before the file step and whatever that
    // step's result.
    set_ping_targets_override(spec);
    const std::string_view trimmed = text::trim(spec);
    if (trimmed.empty()) {
        std::error_code ec;
        return std::filesystem::remove(data_file_path(data_dir, DataFile::PingTargets), ec) && !ec;
    }
    return write_data_file(data_dir, DataFile::PingTargets, trimmed, 0644).ok();
}

FleetCommandDispatch::FleetCommandDispatch(CommandContexts contexts, CommandHandlers handlers)
    : ctx_(contexts), handlers_(std::move(handlers)) {
    // Without injected update tasks the dispatch's own SelfUpdateTasks member is used.
    if (!handlers_.update.tasks) handlers_.update.tasks = &self_updates_;
}

CommandDispatch::After FleetCommandDispatch::dispatch(const pb::ServerCommand& command, const SendFn& reply) {
    const std::string& id = command.command_id();
    // A closed queue drops the answer; the next read then ends the session.
    auto answer = [&](std::string outcome) { (void)reply(command_result(id, std::move(outcome))); };

    switch (command.command_case()) {
    case pb::ServerCommand::kDecommission:
        QX_INFO(log::kStreamLogTarget, "Decommission command received from fleet server");
        // The answer is queued before the task starts, and the task's delay gives it time to leave
        // before the process ends.
        answer("decommissioning");
        // exchange(true) returns the previous flag, so a repeated Decommission is still answered
        // but starts no second task.
        if (!ctx_.commands.decommissioning.exchange(true)) {
            if (handlers_.start_decommission) handlers_.start_decommission(ctx_.identity.data_dir, handlers_.decommission);
            else start_decommission(ctx_.identity.data_dir, handlers_.decommission);
        }
        return After::Continue;

    case pb::ServerCommand::kRenew: {
        QX_INFO(log::kStreamLogTarget, "Renew command received \u2014 generating CSR");
        // When no CSR comes back nothing is sent; otherwise the CSR, tagged with the command id,
        // replaces the CommandResult as the reply.
        if (auto csr = start_renewal(ctx_.commands)) {
            pb::CollectorMessage m;
            m.mutable_renewal_csr()->set_command_id(id);
            m.mutable_renewal_csr()->set_csr_pem(std::move(*csr));
            (void)reply(std::move(m));
        }
        return After::Continue;
    }

    case pb::ServerCommand::kRenewedCert:
        QX_INFO(log::kStreamLogTarget, "Renewal certificate received \u2014 validating and applying");
        // A rejected certificate gets no answer and the session goes on; an applied one is
        // answered and the session ends.
        if (!apply_renewed_certificate(ctx_.commands, ctx_.identity, command.renewed_cert().cert_pem()))
            return After::Continue;
        answer("renewed");
        return After::EndSession;

    case pb::ServerCommand::kCaBundle: {
        const auto& bundle = command.ca_bundle();
        // The trust bundle and the deny list are applied in turn, and neither produces an answer.
        apply_ca_bundle(ctx_.identity, bundle.trust_bundle_pem(), bundle.transport_root_pem());
        apply_delivered_deny_list(ctx_.identity, bundle.root_signed_deny_list());
        return After::Continue;
    }

    case pb::ServerCommand::kLiveMode:
        // No answer is sent; the lease end is computed from the injected wall clock.
        extend_live_lease(ctx_.live, command.live_mode().lease_secs(), handlers_.wall->now_ms());
        return After::Continue;

    case pb::ServerCommand::kLocalStatus: {
        const auto& setting = command.local_status();
        answer(apply_remote_onboard_setting(ctx_.identity.data_dir, ctx_.onboard, setting.enabled(), setting.bind(),
                                            setting.site_name()));
        return After::Continue;
    }

    case pb::ServerCommand::kSetLocation: {
        // The fix slot is copied out under one short lock and the location applied under a second.
        // The GPS reader is replaced after both are released, so no lock is held across the reader
        // swap.
        const std::shared_ptr<ExternalFixSlot> slot = ctx_.location.location.lock()->fix_slot;
        LocationApplyResult result;
        {
            auto loc = ctx_.location.location.lock();
            result = apply_pushed_location(*loc, ctx_.identity.data_dir, command.set_location().config_json());
        }
        if (result.reader_changed)
            replace_gps_reader(ctx_.location.gps_reader, result.reader_source, slot, handlers_.gps);
        answer(std::move(result.detail));
        return After::Continue;
    }

    case pb::ServerCommand::kSetPingTargets: {
        // A failed write, or removing a file that was not there, still leaves the override applied
        // and answers "applied (not persisted)".
        const bool persisted = apply_ping_targets(ctx_.identity.data_dir, command.set_ping_targets().spec());
        QX_INFO(log::kStreamLogTarget, "Applied the fleet reachability targets", {"event", "collector.ping_targets_applied"},
                {"persisted", persisted});
        answer(persisted ? "applied" : "applied (not persisted)");
        return After::Continue;
    }

    case pb::ServerCommand::kSpeedTest: {
        QX_INFO(log::kStreamLogTarget, "Operator speed test starting", {"event", "collector.speed_test_started"});
        // Runs inline on the receive loop, so no other command is dispatched until the test
        // returns.
        std::string outcome = handlers_.speed_test ? handlers_.speed_test() : run_speed_test();
        QX_INFO(log::kStreamLogTarget, "Operator speed test finished", {"event", "collector.speed_test_finished"},
                {"detail", outcome});
        answer(std::move(outcome));
        return After::Continue;
    }

    case pb::ServerCommand::kReboot: {
        QX_INFO(log::kStreamLogTarget, "Operator reboot requested", {"event", "collector.reboot_requested"});
        // The configured dish address is resolved first and the reboot operation gets the resolved
        // form.
        const std::string address = resolve_dish_address(ctx_.identity.config.starlink_addr);
        answer(handlers_.reboot ? handlers_.reboot(address) : reboot_dish(address));
        return After::Continue;
    }

    case pb::ServerCommand::kUpdateCollector: {
        const std::string& version = command.update_collector().version();
        std::string outcome = handle_update_command(ctx_.identity.data_dir, version, handlers_.update);
        QX_INFO(log::kStreamLogTarget, "Update command received from fleet server", {"event", "collector.update_command"},
                {"version", version}, {"outcome", outcome});
        answer(std::move(outcome));
        return After::Continue;
    }

    // Unhandled cases keep the session open and are not answered.
    default:
        unavailable(command);
        return After::Continue;
    }
}

}  // namespace qx::collector

/*
 * Runs the system's `ip` program by absolute path and uses it to build network namespaces in
 * forked children. run_in_netns unshares a new network namespace and brings lo up before the body
 * runs. netns_unavailable_reason tries that same path once and keeps the verdict for the rest of
 * the process.
 */
#include "tests/support/netns.hpp"

#include <sched.h>
#include <unistd.h>
#include <vector>

#include "source/network/command.hpp"

namespace qx::test {

std::optional<std::string> real_ip_path() {
    // Fixed absolute paths rather than PATH are searched, and the first one that is executable
    // wins.
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

bool real_ip(std::initializer_list<std::string> args) {
    auto ip = real_ip_path();
    if (!ip) return false;
    std::vector<std::string> a(args);
    auto r = run_program(*ip, a);
    // False both when the program could not be run and when it ran but exited with a failure
    // status.
    return r.ok() && r->status.success();
}

bool add_veth(const std::string& name, const std::string& address) {
    // The steps short-circuit, so a failed step leaves the earlier ones in place: for example, a
    // pair can be made and never get its address.
    return real_ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}) &&
           real_ip({"link", "set", name, "up"}) && real_ip({"link", "set", name + "p", "up"}) &&
           real_ip({"addr", "add", address, "dev", name});
}

ChildResult run_in_netns(const std::function<int()>& body, const EnvList& env) {
    return run_child(
        [&] {
            // Exit code 125 marks a failed set-up, so the caller can tell it apart from the body's
            // own codes.
            if (::unshare(CLONE_NEWNET) != 0) return 125;
            if (!real_ip({"link", "set", "lo", "up"})) return 125;
            return body();
        },
        env);
}

std::optional<std::string> netns_unavailable_reason() {
    // A function-local static, so the probe forks only on the first call and every later call
    // returns the kept reason.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (!real_ip_path()) return "the ip program (iproute2) is not installed";
        auto r = run_in_netns([] { return 0; });
        if (r.exited && r.exit_code == 0) return std::nullopt;
        return "a network namespace cannot be made here (unshare(CLONE_NEWNET) refused)";
    }();
    return reason;
}

}  // namespace qx::test

// Network namespaces for tests: a piece of a test runs in a forked child
// inside a fresh network namespace whose loopback is up, so that it can add
// links, addresses and routes with the real `ip` without touching the
// machine's network. Nothing in such a namespace reaches beyond it.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "tests/support/log_child.hpp"

namespace qx::test {

// Why namespaces cannot be used here (no unshare, not permitted, no `ip`),
// or nothing when they can. Checked once per process.
std::optional<std::string> netns_unavailable_reason();

// Runs `body` in a forked child (see run_child) inside a new network
// namespace with lo up. The child exits 125 when the namespace cannot be set
// up.
ChildResult run_in_netns(const std::function<int()>& body, const EnvList& env = {});

// Runs the real `ip` (from /usr/sbin or /sbin) with the arguments; true when
// it succeeds. For use inside run_in_netns.
bool real_ip(std::initializer_list<std::string> args);

// The path of the real `ip`, or nothing.
std::optional<std::string> real_ip_path();

// Puts a veth pair `name`/`name`p up in the current namespace with
// `address` (CIDR) on `name`; true when every step succeeded.
bool add_veth(const std::string& name, const std::string& address);

}  // namespace qx::test

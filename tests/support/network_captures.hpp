// Output of the real tools the network sources run, captured from
// iputils-ping 20221126 and iproute2 6.1 on Debian 12, for fake commands and
// parser tables.
#pragma once

#include <string_view>

namespace qx::test::captures {

// ping -c 3 -W 2 -- 127.0.0.1
inline constexpr std::string_view kPingAllReplies =
    "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
    "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.049 ms\n"
    "64 bytes from 127.0.0.1: icmp_seq=2 ttl=64 time=0.046 ms\n"
    "64 bytes from 127.0.0.1: icmp_seq=3 ttl=64 time=0.056 ms\n"
    "\n"
    "--- 127.0.0.1 ping statistics ---\n"
    "3 packets transmitted, 3 received, 0% packet loss, time 405ms\n"
    "rtt min/avg/max/mdev = 0.046/0.050/0.056/0.004 ms\n";

// One reply of three lost: the address went away for a second (exit status 0).
inline constexpr std::string_view kPingOneLost =
    "PING 10.99.0.1 (10.99.0.1) 56(84) bytes of data.\n"
    "64 bytes from 10.99.0.1: icmp_seq=1 ttl=64 time=0.092 ms\n"
    "64 bytes from 10.99.0.1: icmp_seq=3 ttl=64 time=0.078 ms\n"
    "\n"
    "--- 10.99.0.1 ping statistics ---\n"
    "3 packets transmitted, 2 received, 33.3333% packet loss, time 2055ms\n"
    "rtt min/avg/max/mdev = 0.078/0.085/0.092/0.007 ms\n";

// An address on the local subnet that nobody holds (exit status 1).
inline constexpr std::string_view kPingHostUnreachable =
    "PING 10.99.0.9 (10.99.0.9) 56(84) bytes of data.\n"
    "From 10.99.0.2 icmp_seq=1 Destination Host Unreachable\n"
    "From 10.99.0.2 icmp_seq=2 Destination Host Unreachable\n"
    "From 10.99.0.2 icmp_seq=3 Destination Host Unreachable\n"
    "\n"
    "--- 10.99.0.9 ping statistics ---\n"
    "3 packets transmitted, 0 received, +3 errors, 100% packet loss, time 2044ms\n"
    "pipe 3\n";

// ping6 -c 3 -- ::1
inline constexpr std::string_view kPing6AllReplies =
    "PING ::1(::1) 56 data bytes\n"
    "64 bytes from ::1: icmp_seq=1 ttl=64 time=0.070 ms\n"
    "64 bytes from ::1: icmp_seq=2 ttl=64 time=0.118 ms\n"
    "64 bytes from ::1: icmp_seq=3 ttl=64 time=0.052 ms\n"
    "\n"
    "--- ::1 ping statistics ---\n"
    "3 packets transmitted, 3 received, 0% packet loss, time 2053ms\n"
    "rtt min/avg/max/mdev = 0.052/0.080/0.118/0.027 ms\n";

// ip -j route show default in a namespace with no default route
inline constexpr std::string_view kIpRoutesNone = "[]\n";
// ... with one route through a gateway
inline constexpr std::string_view kIpRoutesOne =
    R"([{"dst":"default","gateway":"10.99.0.1","dev":"eth9","flags":[]}])"
    "\n";
// ... with a WireGuard default route above two physical ones
inline constexpr std::string_view kIpRoutesVpn =
    R"([{"dst":"default","dev":"wg0","scope":"link","metric":10,"flags":["linkdown"]},)"
    R"({"dst":"default","gateway":"10.99.0.1","dev":"eth9","metric":100,"flags":[]},)"
    R"({"dst":"default","gateway":"10.98.0.1","dev":"eth8","metric":200,"flags":[]}])"
    "\n";
// ... with one multipath route with two next hops
inline constexpr std::string_view kIpRoutesMultipath =
    R"([{"dst":"default","flags":[],"nexthops":[{"gateway":"10.99.0.1","dev":"eth9","weight":1,"flags":[]},)"
    R"({"gateway":"10.98.0.1","dev":"eth8","weight":1,"flags":[]}]}])"
    "\n";

}  // namespace qx::test::captures

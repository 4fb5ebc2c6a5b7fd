// What a benchmark reads of its own process: resident memory, CPU time
// used, and the connections a loopback server it runs holds open. Linux
// only (/proc); each call reads afresh.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace qx::bench {

// A "kB" line of /proc/self/status ("VmRSS:", "VmHWM:"); -1 when missing.
inline int64_t status_kb(std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
    return -1;
}

// User and system CPU seconds in `r`.
inline double cpu_seconds(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// User and system CPU seconds the process has used so far.
inline double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return cpu_seconds(ru);
}

// Established connections whose local end is 127.0.0.1:`port`: one worker each.
inline int established_on(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    int n = 0;
    char local[64], remote[64], st[8];
    while (std::getline(in, line)) {
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s", local, remote, st) != 3) continue;
        unsigned ip = 0, p = 0;
        if (std::sscanf(local, "%x:%x", &ip, &p) == 2 && p == port && std::string_view(st) == "01") ++n;
    }
    return n;
}

}  // namespace qx::bench

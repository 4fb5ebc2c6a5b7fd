#include "collector/pages/http/port_holder.hpp"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace qx::collector::http {

std::optional<std::string> tcp_listener(uint16_t port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = fs::read_regular_file(table, 16 * 1024 * 1024);
        if (!text) continue;
        for (std::string_view line : text::split_lines(*text)) {
            const std::vector<std::string_view> fields = text::split_fields(line);
            // "sl local_address rem_address st ... inode": the address as
            // hex "0100007F:A2F4", the state 0A for listening.
            if (fields.size() < 10 || fields[3] != "0A") continue;
            const size_t colon = fields[1].rfind(':');
            if (colon == std::string_view::npos) continue;
            const std::string hex(fields[1].substr(colon + 1));
            if (std::strtoul(hex.c_str(), nullptr, 16) != port) continue;
            inodes.push_back(fmt::format("socket:[{}]", fields[9]));
        }
    }
    if (inodes.empty()) return std::nullopt;
    // readdir, not a directory_iterator: a process that ends while /proc is
    // read must not end the search (the iterator stops at such an error).
    DIR* procs = ::opendir("/proc");
    if (!procs) return std::nullopt;
    std::optional<std::string> found;
    while (!found) {
        const dirent* e = ::readdir(procs);
        if (!e) break;
        const std::string pid = e->d_name;
        if (pid.empty() || !std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) continue;
        const std::filesystem::path proc = std::filesystem::path("/proc") / pid;
        std::error_code fd_ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc / "fd", fd_ec)) {
            std::error_code link_ec;
            const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
            if (link_ec || std::ranges::find(inodes, target) == inodes.end()) continue;
            auto comm = fs::read_regular_file(proc / "comm", 256);
            const std::string name = comm ? std::string(text::trim(*comm)) : std::string();
            found = name.empty() ? fmt::format("process {}", pid)
                                 : fmt::format("process {} ({})", pid, text::shown_visibly(name));
            break;
        }
    }
    ::closedir(procs);
    return found;
}

}  // namespace qx::collector::http

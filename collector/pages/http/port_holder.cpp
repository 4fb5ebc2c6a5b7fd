#include "collector/pages/http/port_holder.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace qx::collector::http {

namespace {

// Whether `found` holds for an entry of the folder `dir`, its entries read
// with readdir to the first it holds for. A folder that cannot be read,
// or that goes while it is read (a process ending while its descriptors
// are looked through), holds what was read of it: it never ends the
// search of which it is a part, as a directory_iterator's error would.
bool any_entry(const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& found) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool hit = false;
    while (!hit) {
        const dirent* e = ::readdir(d);
        if (!e) break;
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") hit = found(name);
    }
    ::closedir(d);
    return hit;
}

// Calls `each` with every line of the file at `path`, read a piece at a
// time: the kernel's socket tables hold a line per socket, which a busy
// machine counts in hundreds of thousands (tens of MB), so the table is
// never held whole. A line longer than any the table writes is skipped.
void each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& each) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    constexpr size_t kLongest = 4096;
    std::string held;
    std::array<char, 64 * 1024> piece{};
    for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view rest(piece.data(), static_cast<size_t>(n));
        for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            if (held.empty()) {
                each(rest.substr(0, end));
            } else {
                held.append(rest.substr(0, end));
                if (held.size() <= kLongest) each(held);
                held.clear();
            }
            rest.remove_prefix(end + 1);
        }
        if (held.size() <= kLongest) held.append(rest);
    }
    if (!held.empty() && held.size() <= kLongest) each(held);
    ::close(fd);
}

}  // namespace

std::optional<std::string> tcp_listener(uint16_t port, const std::filesystem::path& proc) {
    std::vector<std::string> inodes;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        each_line(proc / table, [&](std::string_view line) {
            const std::vector<std::string_view> fields = text::split_fields(line);
            // "sl local_address rem_address st ... inode": the address as
            // hex "0100007F:A2F4", the state 0A for listening.
            if (fields.size() < 10 || fields[3] != "0A") return;
            const size_t colon = fields[1].rfind(':');
            if (colon == std::string_view::npos) return;
            const std::string hex(fields[1].substr(colon + 1));
            if (std::strtoul(hex.c_str(), nullptr, 16) != port) return;
            inodes.push_back(fmt::format("socket:[{}]", fields[9]));
        });
    }
    if (inodes.empty()) return std::nullopt;
    std::optional<std::string> holder;
    any_entry(proc, [&](std::string_view pid) {
        if (!std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) return false;
        const std::filesystem::path process = proc / pid;
        const bool holds = any_entry(process / "fd", [&](std::string_view fd) {
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(process / "fd" / fd, ec).string();
            return !ec && std::ranges::find(inodes, target) != inodes.end();
        });
        if (!holds) return false;
        auto comm = fs::read_regular_file(process / "comm", 256);
        const std::string name = comm ? std::string(text::trim(*comm)) : std::string();
        holder = name.empty() ? fmt::format("process {}", pid)
                              : fmt::format("process {} ({})", pid, text::shown_visibly(name));
        return true;
    });
    return holder;
}

}  // namespace qx::collector::http

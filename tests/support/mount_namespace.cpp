#include "tests/support/mount_namespace.hpp"

#include <unistd.h>

namespace qx::test {

namespace {

// Runs `script` (with the given arguments as $1...) in a new mount namespace,
// then the program named after them; or nothing with the reason.
std::optional<std::vector<std::string>> mount_command(const std::string& script, std::vector<std::string> args,
                                                      std::string& why) {
    if (::geteuid() != 0) {
        why = "only root makes a mount namespace with its own mounts";
        return std::nullopt;
    }
    const auto unshare = find_program("unshare");
    const auto mount = find_program("mount");
    if (!unshare || !mount) {
        why = "unshare or mount is not installed";
        return std::nullopt;
    }
    // $0 is mount; after the script's own arguments come the program and its.
    std::vector<std::string> command = {unshare->string(), "-m", "--", "/bin/sh", "-c",
                                        script + " && shift " + std::to_string(args.size()) + " && exec \"$@\"",
                                        mount->string()};
    command.insert(command.end(), args.begin(), args.end());
    const auto probe_program = find_program("true");
    if (!probe_program) {
        why = "true is not installed";
        return std::nullopt;
    }
    auto r = run_mounted(command, *probe_program, SpawnOptions{});
    if (r.exit_code != 0) {
        why = "no mount namespace with its own mounts here: " + r.err;
        return std::nullopt;
    }
    return command;
}

}  // namespace

std::optional<std::vector<std::string>> read_only_mount(const std::filesystem::path& folder, std::string& why) {
    return mount_command("\"$0\" --bind \"$1\" \"$1\" && \"$0\" -o remount,bind,ro \"$1\"", {folder.string()}, why);
}

std::optional<std::vector<std::string>> full_disk_mount(const std::filesystem::path& folder,
                                                        const std::filesystem::path& seed, uint64_t bytes,
                                                        std::string& why, uint64_t left_free) {
    // The filler stops at the first write the file system refuses, then
    // gives back what is to be left free. It stays beside the copy, under
    // the copy bound over the folder: on the same file system, not in the
    // folder (a data directory holds only the collector's files).
    return mount_command("\"$0\" -t tmpfs -o size=" + std::to_string(bytes) +
                             ",mode=0700 tmpfs \"$1\" && mkdir \"$1\"/.copy && cp -a \"$2\"/. \"$1\"/.copy/ && "
                             "{ cat /dev/zero > \"$1\"/filler 2>/dev/null; true; } && "
                             "truncate -s -" + std::to_string(left_free) + " \"$1\"/filler && "
                             "\"$0\" --bind \"$1\"/.copy \"$1\"",
                         {folder.string(), seed.string()}, why);
}

std::optional<std::vector<std::string>> file_mount(const std::filesystem::path& target,
                                                   const std::filesystem::path& source,
                                                   const std::filesystem::path& scratch, std::string& why,
                                                   const std::string& owner) {
    std::filesystem::path base = target.parent_path();
    std::error_code ec;
    while (!std::filesystem::is_directory(base, ec) && base.has_relative_path()) base = base.parent_path();
    return mount_command("\"$0\" -t tmpfs -o size=1m tmpfs \"$1\" && mkdir \"$1\"/up \"$1\"/work && "
                         "\"$0\" -t overlay overlay -o lowerdir=\"$2\",upperdir=\"$1\"/up,workdir=\"$1\"/work \"$2\" && "
                         "mkdir -p \"$(dirname \"$3\")\" && cp \"$4\" \"$3\" && chmod 0644 \"$3\" && "
                         "{ [ -z \"$5\" ] || chown \"$5\" \"$3\" \"$(dirname \"$3\")\"; }",
                         {scratch.string(), base.string(), target.string(), source.string(), owner}, why);
}

ProcessResult run_mounted(const std::vector<std::string>& command, const std::filesystem::path& exe,
                          SpawnOptions options, std::chrono::milliseconds timeout) {
    std::vector<std::string> args(command.begin() + 1, command.end());
    args.push_back(exe.string());
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.args = std::move(args);
    return run_process(command.front(), std::move(options), timeout);
}

}  // namespace qx::test

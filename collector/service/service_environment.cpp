/*
 * Reads another process's environment through /proc and turns it into words a command can show.
 * process_environment opens /proc/<pid> first and makes each later read relative to that
 * descriptor, taking the folder's owner as the process's user. When the read is refused, it
 * gathers the reader's and the target's users and permitted capabilities (parsed from each status
 * file) for environment_refusal_words. service_environment finds the daemon through lock_holder.
 * shown_service_variables picks the variables the collector reads and hides secrets and
 * credential-like parts of the rest.
 */
#include "collector/service/service_environment.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <regex>

#include <fmt/format.h>

#include "collector/data_dir/acting_user.hpp"

#include "collector/data_dir/lock_holder.hpp"
#include "core/file_owner.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace qx::collector {

EnvLookup ServiceEnvironment::lookup() const {
    // The lambda captures `variables` by value, so it stays usable after the ServiceEnvironment is
    // gone.
    return [vars = variables](const char* name) -> std::optional<std::string> {
        if (!vars) return std::nullopt;
        auto it = vars->find(name);
        if (it == vars->end() || !text::valid_utf8(it->second)) return std::nullopt;
        return it->second;
    };
}

std::vector<std::string> ServiceEnvironment::names() const {
    std::vector<std::string> out;
    if (variables)
        for (const auto& [name, value] : *variables) out.push_back(name);
    return out;
}

std::map<std::string, std::string> parse_environment_block(std::string_view block) {
    std::map<std::string, std::string> out;
    while (!block.empty()) {
        const size_t end = block.find('\0');
        const std::string_view entry = block.substr(0, end);
        // An entry with no "=", or starting with "=" (an empty name), is dropped; the value keeps
        // any later "=", and emplace leaves an earlier entry of the same name in place.
        // "A=1\0=x\0A=2\0B" gives only A=1.
        if (const size_t eq = entry.find('='); eq != std::string_view::npos && eq > 0)
            out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        // A block that does not end in NUL still gives its last entry, then the loop stops.
        if (end == std::string_view::npos) break;
        block.remove_prefix(end + 1);
    }
    return out;
}

namespace {

// CAP_NET_RAW's bit number in Linux capability masks.
constexpr int kCapNetRaw = 13;

// CapPrm of a /proc/<pid>/status text; 0 when it has none.
uint64_t permitted_capabilities(std::string_view status) {
    // The leading newline matches the field only at the start of a line.
    const size_t at = status.find("\nCapPrm:");
    if (at == std::string_view::npos) return 0;
    std::string_view rest = status.substr(at + 8);
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    uint64_t caps = 0;
    for (char c : rest) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) break;
        // CapPrm is hexadecimal, most significant digit first, and each digit shifts the mask four
        // bits: "0000000000002000" gives 0x2000, bit 13; parsing stops at the newline.
        caps = caps << 4 | static_cast<uint64_t>(digit);
    }
    return caps;
}

uint64_t permitted_capabilities_at(int proc_dir) {
    fs::UniqueFd fd(::openat(proc_dir, "status", O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    auto text = fs::read_regular_fd(fd.get(), 64 * 1024);
    // Any failure gives 0, as if the process held no capability.
    return text ? permitted_capabilities(*text) : 0;
}

}  // namespace

std::string environment_refusal_words(const EnvironmentReader& reader, const EnvironmentTarget& target,
                                      std::string_view error) {
    if (reader.root_run)
        return fmt::format("{}: the kernel refused it to this run as root as well (a security module, or a user "
                           "namespace, may keep it from root here)",
                           error);
    // The capabilities the target holds and the reader lacks: a target at 0x2000 and a reader at 0
    // give 0x2000, named CAP_NET_RAW because bit 13 is set.
    const uint64_t beyond = target.capabilities & ~reader.capabilities;
    // Checked before the user mismatch: for the same user, only extra capabilities explain a
    // refusal.
    if (target.uid == reader.uid && beyond != 0)
        return fmt::format("{}: the daemon holds {} (the service's AmbientCapabilities=), which this command "
                           "lacks, and the kernel shows the environment of a process holding a capability to root "
                           "alone. Re-run with sudo.",
                           error, beyond & (uint64_t{1} << kCapNetRaw) ? "CAP_NET_RAW" : "a capability");
    if (target.uid != reader.uid)
        return fmt::format("{}: the daemon runs as {}, and the kernel shows a process's environment to its own user "
                           "and to root alone. Re-run with sudo.",
                           error, target.user);
    // Same user and no extra capability: nothing is offered beyond the kernel's error.
    return std::string(error);
}

ServiceEnvironment process_environment(pid_t pid, std::optional<uid_t> only_of) {
    ServiceEnvironment env;
    env.pid = pid;
    const std::filesystem::path file = fmt::format("/proc/{}/environ", pid);
    fs::UniqueFd dir(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        // A gone pid fails this open, and that is worded as the process having ended.
        env.unreadable = fmt::format("{}: {}: the process has ended", file.string(), Error::from_errno().compact());
        return env;
    }
    struct stat st {};
    // A failed fstat leaves uid unset, and the user is then called "another user".
    if (::fstat(dir.get(), &st) == 0) env.uid = st.st_uid;
    const std::string target_user = env.uid ? fs::user_name(*env.uid) : std::string("another user");
    // An unset uid also differs from only_of, so an unknown user is not read when only_of is
    // given.
    if (only_of && env.uid != only_of) {
        env.unreadable = fmt::format("{}: not read, as the process runs as {}", file.string(), target_user);
        return env;
    }
    fs::UniqueFd fd(::openat(dir.get(), "environ", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        // errno is saved before the opens below can overwrite it.
        const int code = errno;
        const std::string error = fmt::format("{}: {}", file.string(), Error::from_errno().compact());
        // Only a permission refusal is explained; any other error is shown as it is.
        if (code != EACCES && code != EPERM) {
            env.unreadable = error;
            return env;
        }
        const fs::UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A run by root counts as one even when it already acts as the service user, and the
        // reader's capabilities come from its own /proc/self.
        const EnvironmentReader reader{::getuid() == 0 || root_run_acting_as().has_value(), ::geteuid(),
                                       self ? permitted_capabilities_at(self.get()) : 0};
        // An unknown user becomes (uid_t)-1 for the comparison with the reader.
        const EnvironmentTarget target{env.uid.value_or(static_cast<uid_t>(-1)), target_user,
                                       permitted_capabilities_at(dir.get())};
        env.unreadable = environment_refusal_words(reader, target, error);
        return env;
    }
    auto block = fs::read_regular_fd(fd.get(), kServiceEnvironmentMaxBytes);
    if (!block) env.unreadable = fmt::format("{}: {}", file.string(), block.error().compact());
    else env.variables = parse_environment_block(*block);
    return env;
}

std::optional<ServiceEnvironment> service_environment(const std::filesystem::path& data_dir) {
    const auto holder = lock_holder(data_dir);
    if (!holder || holder->kind != LockHolder::Kind::Daemon) return std::nullopt;
    return process_environment(holder->pid);
}

bool secret_variable(std::string_view name) { return name == "QX_TOKEN" || name == "QX_SERVER"; }

namespace {

// `value` with what reads as a credential hidden: the word after an
// authorisation scheme ("Bearer …", "Basic …") and the value of a
// parameter, flag or header whose name speaks of a key, a token, a secret,
// a password, a signature or authorisation ("?key=…", "--token=…",
// "X-Api-Key: …"). A command to apply an update or the update manifest's
// address may carry one.
std::string credentials_hidden(std::string value) {
    // An authorisation scheme and the word after it: "Bearer abc123" becomes "Bearer ***".
    static const std::regex scheme(R"re(\b(Bearer|Basic|Token|Digest)\s+[^\s'"]+)re", std::regex::icase);
    // A name holding key, token, secret, password, pwd, sig, auth or credential, at the start or
    // after ?, &, ;, a space or a quote, then "=" or ": " and a quoted or bare value:
    // "?api_key=abc&x=1" becomes "?api_key=***&x=1", and "X-Api-Key: abc" becomes "X-Api-Key:
    // ***".
    static const std::regex named(
        R"re((^|[?&;\s"'])([A-Za-z0-9_.-]*(?:key|token|secret|passw(?:or)?d|pwd|sig|auth|credential)[A-Za-z0-9_.-]*))re"
        R"re((=|:\s+)("[^"]*"|'[^']*'|[^\s&;'"]+))re",
        std::regex::icase);
    value = std::regex_replace(value, scheme, "$1 ***");
    // Both passes apply in turn: "Authorization: Bearer abc" becomes "Authorization: Bearer ***",
    // then "Authorization: *** ***", since the bare value stops at the space.
    return std::regex_replace(value, named, "$1$2$3***");
}

}  // namespace

std::vector<std::string> shown_service_variables(const std::map<std::string, std::string>& variables) {
    std::vector<std::string> out;
    for (const auto& [name, value] : variables) {
        // Variables the collector does not read are left out entirely.
        const bool read_by_collector = name.starts_with("QX_") || name == "LOG_LEVEL" || name == "NO_COLOR" ||
                                       name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR";
        if (!read_by_collector) continue;
        if (secret_variable(name)) out.push_back(fmt::format("{} (set, not shown)", text::shown_visibly(name)));
        else
            // A password in an address, or a token pasted where it does not belong, stays hidden.
            out.push_back(fmt::format("{}={}", text::shown_visibly(name),
                                      text::shown_visibly(credentials_hidden(
                                          url::hide_tokens_in_text(url::redact_urls_in_text(value))))));
    }
    return out;
}

}  // namespace qx::collector

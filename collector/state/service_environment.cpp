#include "collector/state/service_environment.hpp"

#include <regex>

#include <fmt/format.h>

#include "collector/data_dir/store_lock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace qx::collector {

EnvLookup ServiceEnvironment::lookup() const {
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
        if (const size_t eq = entry.find('='); eq != std::string_view::npos && eq > 0)
            out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        if (end == std::string_view::npos) break;
        block.remove_prefix(end + 1);
    }
    return out;
}

ServiceEnvironment process_environment(pid_t pid) {
    ServiceEnvironment env;
    env.pid = pid;
    const std::filesystem::path file = fmt::format("/proc/{}/environ", pid);
    auto block = fs::read_regular_file(file, kServiceEnvironmentMaxBytes);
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
    static const std::regex scheme(R"re(\b(Bearer|Basic|Token|Digest)\s+[^\s'"]+)re", std::regex::icase);
    static const std::regex named(
        R"re((^|[?&;\s"'])([A-Za-z0-9_.-]*(?:key|token|secret|passw(?:or)?d|pwd|sig|auth|credential)[A-Za-z0-9_.-]*))re"
        R"re((=|:\s+)("[^"]*"|'[^']*'|[^\s&;'"]+))re",
        std::regex::icase);
    value = std::regex_replace(value, scheme, "$1 ***");
    return std::regex_replace(value, named, "$1$2$3***");
}

}  // namespace

std::vector<std::string> shown_service_variables(const std::map<std::string, std::string>& variables) {
    std::vector<std::string> out;
    for (const auto& [name, value] : variables) {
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

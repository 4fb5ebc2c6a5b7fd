#include "collector/commands/enrol_command.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "collector/data_dir/data_files.hpp"
#include "collector/commands/command_line.hpp"
#include "collector/commands/token_argument.hpp"
#include "collector/report/permission_words.hpp"
#include "collector/config_edit.hpp"
#include "collector/data_dir/remedy.hpp"
#include "collector/data_dir/store_key.hpp"
#include "collector/enrolment/enrol.hpp"
#include "collector/enrolment/enrol_lock.hpp"
#include "collector/data_dir/data_dir_lock.hpp"
#include "collector/store_care/store_lock.hpp"
#include "core/fs.hpp"
#include "core/keys/dek.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/env.hpp"
#include "source/dish/dish_address.hpp"

namespace qx::collector {

namespace {

using std::filesystem::path;

const Said kEnrolHelp =
    "Usage: qx-collector enrol --server <url> --token <token> [--name <display name>]\n"
    "                          [--starlink-addr <host[:port]>] [--config <path>] [--force]\n"
    "\n"
    "Enrols this collector with the fleet server: the values come from the fleet\n"
    "dashboard's Add telemetry collector. On a terminal, a server or token not\n"
    "given is asked for. It does not start the daemon; a running one picks the\n"
    "new identity up by itself.\n"
    "\n"
    "  --server <url>                  the enrolment address (https://)\n"
    "  --token <token>                 the enrolment token\n"
    "  --name <display name>           the collector's name on the dashboard\n"
    "  --starlink-addr <host[:port]>   the dish's address, if not 192.168.100.1;\n"
    "                                  written into the configuration file\n"
    "  --config <path>                 the configuration file (default:\n"
    "                                  /etc/quarvel-fleet/collector.toml when it exists)\n"
    "  --force                         enrol again over an existing identity\n"
    "  -h, --help                      print this text\n";

// The systemd unit the service runs as; its drop-ins may carry enrolment variables.
constexpr std::string_view kDropinDir = "/etc/systemd/system/qx-collector.service.d";

// A cleaned value, or nothing when it is empty after cleaning.
std::optional<std::string> cleaned(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string c = text::clean_pasted_value(*v);
    if (c.empty()) return std::nullopt;
    return c;
}

// Drop-in files of the service that set enrolment variables: this command
// ignores them, but the daemon would still start with them.
void warn_about_dropins(const path& dir, Console& console) {
    std::error_code ec;
    std::vector<path> entries;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const path& p : entries) {
        auto text = fs::read_file(p);
        if (!text || !text::valid_utf8(*text)) continue;
        if (text->find("QX_SERVER") == std::string::npos && text->find("QX_TOKEN") == std::string::npos)
            continue;
        say(console, said("warning: {} sets QX_SERVER/QX_TOKEN — this enrolment ignores it, but the "
                          "daemon's environment still carries it. Consider removing it.\n",
                          Shown(p)));
    }
}

// The terminal's echo turned off for as long as this lives (on a terminal
// only), and put back should a signal end the process meanwhile.
class EchoOff {
public:
    explicit EchoOff(std::FILE* in) {
        const int fd = ::fileno(in);
        if (fd < 0 || !::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // the Enter still moves to the next line
        s_fd = fd;
        s_saved = saved_;
        struct sigaction put_back {};
        put_back.sa_handler = restore_and_raise;
        sigemptyset(&put_back.sa_mask);
        put_back.sa_flags = static_cast<int>(SA_RESETHAND);
        for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &put_back, &before_[i]);
        fd_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0 ? fd : -1;
        if (fd_ < 0) restore_handlers();
    }
    ~EchoOff() {
        if (fd_ < 0) return;
        ::tcsetattr(fd_, TCSANOW, &saved_);
        restore_handlers();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    // What the handler puts back (set before the handler is installed).
    static inline volatile sig_atomic_t s_fd = -1;
    static inline termios s_saved{};

    static void restore_and_raise(int sig) {
        const int saved_errno = errno;
        if (s_fd >= 0) ::tcsetattr(s_fd, TCSANOW, &s_saved);
        errno = saved_errno;
        ::raise(sig);  // SA_RESETHAND: the default action now
    }
    void restore_handlers() {
        for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &before_[i], nullptr);
        s_fd = -1;
    }

    int fd_ = -1;
    termios saved_{};
    std::array<struct sigaction, kSignals.size()> before_{};
};

Error already_enrolled() {
    return Error(
        "Already enrolled (an identity exists in this data dir). Use --force to re-enrol with the "
        "new token — the durable device id re-attaches this device's existing fleet record — or "
        "`qx-collector reset` for a clean slate.");
}

// The permission a user without the service's rights lacks, named with its
// remedy; other errors as they are.
Error with_permission_remedy(Error e, std::string_view what, std::string_view why = kServiceUserOwnsDataDir) {
    if (e.code() != EACCES && e.code() != EPERM) return e;
    return std::move(e).context(permission_denied_text(what, why));
}

// The same for a run as root acting as the owner of the service's files
// (`acting`), whom the kernel refused: the remedy is no longer sudo.
Error with_permission_remedy(Error e, std::string_view what, const ActingUser* acting) {
    if (!acting || !acting->owner()) return with_permission_remedy(std::move(e), what);
    if (e.code() != EACCES && e.code() != EPERM) return e;
    return std::move(e).context(permission_denied_acting_text(what, acting->owner()->name));
}

// The data directory, or the nearest folder above it that exists, must be
// open to this user: otherwise the remedy, before anything is written.
Status check_data_dir_writable(const path& data_dir) {
    path p = std::filesystem::absolute(data_dir);
    std::error_code ec;
    while (!std::filesystem::exists(p, ec) && p.has_relative_path()) {
        if (ec) break;
        p = p.parent_path();
    }
    if (ec && ec.value() == EACCES)
        return Error(permission_denied_text(fmt::format("reading {}", data_dir.string())));
    if (::access(p.c_str(), W_OK | X_OK) != 0 && errno == EACCES)
        return Error(permission_denied_text(fmt::format("writing {}", p.string())));
    return {};
}

// Why root may not write in `folder` in the stead of the user acted as:
// nothing when the folder and every folder above it are root's and
// writable by root alone (no group or other write, sticky or not), so that
// no one else can add, rename or link anything there; then `folder`'s path
// without links, which names the same folders for as long as the edit
// lasts. Otherwise the first folder that fails, and how.
struct RootOnlyFolder {
    std::optional<path> resolved;
    std::string why_not;
};
RootOnlyFolder root_only_folder(const path& folder) {
    std::error_code ec;
    const path resolved = std::filesystem::canonical(folder, ec);
    if (ec) return {std::nullopt, fmt::format("{} cannot be looked at ({})", folder.string(), ec.message())};
    for (path p = resolved;; p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            return {std::nullopt, fmt::format("{} cannot be looked at ({})", p.string(), std::strerror(errno))};
        if (st.st_uid != 0) return {std::nullopt, fmt::format("{} belongs to {}", p.string(), fs::user_name(st.st_uid))};
        if (st.st_mode & S_IWOTH)
            return {std::nullopt, fmt::format("every user may add files to {}", p.string())};
        if (st.st_mode & S_IWGRP)
            return {std::nullopt, fmt::format("the group of {} may add files to it", p.string())};
        if (p == p.parent_path()) return {resolved, {}};
    }
}

// Writes the dish's address into the configuration file, as the user the
// run acts as. Root writes it instead, keeping the file's owner, only where
// that user could not and no one but root can touch the names: a file that
// is no link in a folder root alone may write, and every folder above it
// too. Anywhere else a link swapped in at the name after a check would be
// followed as root; there the owner's write stands, or its refusal, naming
// why root did not write it.
Status edit_configuration(ActingUser* acting, const std::string& file, const std::string& address) {
    const std::string failed = fmt::format("could not write starlink_addr to {}", file);
    if (!acting || !acting->owner()) return persist_starlink_addr(file, address).context(failed);
    const path above = path(file).parent_path().empty() ? path(".") : path(file).parent_path();
    const RootOnlyFolder folder = root_only_folder(above);
    if (folder.resolved) {
        const path resolved = *folder.resolved / path(file).filename();
        struct stat st {};
        if (::lstat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            QX_TRY(acting->as_caller());
            Status written = persist_starlink_addr(resolved, address);
            QX_TRY(acting->as_owner());
            return std::move(written).context(failed);
        }
    }
    Status written = persist_starlink_addr(file, address);
    if (written) return written;
    Error e = std::move(written).error().context(failed);
    if (e.code() != EACCES && e.code() != EPERM) return e;
    const std::string& user = acting->owner()->name;
    if (folder.resolved)
        return std::move(e).context(permission_denied_acting_text(fmt::format("writing {}", file), user));
    return std::move(e).context(fmt::format(
        "permission denied writing {} - a run as root writes it as {}, its owner, who may not write there; root "
        "writes it in {}'s stead only in a folder that no user but root can write, nor any folder above it, and "
        "{}. Keep the configuration in a folder {} may write, or in one that only root can write, then run the "
        "command again.",
        file, user, user, folder.why_not, user));
}

}  // namespace

Result<std::optional<std::string>> prompt_line(const Said& label, Console& console, bool secret) {
    // Off before the prompt shows, so that nothing typed early is seen.
    std::optional<EchoOff> unseen;
    if (secret) unseen.emplace(console.in);
    if (auto st = write_output(console.out, said("{}: ", label)); !st)
        return Error::from_errno(st.error().code()).context("flush prompt");
    std::string line;
    for (int c; (c = std::fgetc(console.in)) != EOF;) {
        if (c == '\n') break;
        line += static_cast<char>(c);
    }
    if (std::ferror(console.in)) return Error::from_errno().context("read input");
    std::string value = text::clean_pasted_value(line);
    if (value.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(value));
}

namespace {

// The fleet address, the token and the name not given, asked for on a
// terminal; without one, or still without the address or the token, the
// usage error that says what is missing.
Status ask_enrol_values(std::optional<std::string>& server, std::optional<std::string>& token,
                        std::optional<std::string>& name, Console& console) {
    if (console.interactive && (!server || !token)) {
        say(console, "Enrol this collector (values from your fleet dashboard's Add telemetry collector):\n");
        auto ask = [&](std::optional<std::string>& v, const Said& label, bool secret = false) -> Status {
            if (v) return {};
            auto answer = prompt_line(label, console, secret);
            if (!answer) return std::move(answer).error();
            v = std::move(*answer);
            return {};
        };
        QX_TRY(ask(server, "  Fleet address (https://...)"));
        QX_TRY(ask(token, "  Enrolment token", true));
        QX_TRY(ask(name, "  Collector name (optional, Enter to skip)"));
    }
    // Without a terminal no one could have been asked: said, so that a
    // script's missing variable is not taken for a mistyped command.
    if ((!server || !token) && !console.interactive) {
        const std::string_view missing = !server && !token ? "The fleet address and the token are missing (--server, "
                                                             "--token), and standard input is no terminal to ask "
                                                             "for them"
                                         : !server ? "The fleet address is missing (--server), and standard input "
                                                     "is no terminal to ask for it"
                                                   : "The token is missing (--token), and standard input is no "
                                                     "terminal to ask for it";
        return usage_error(fmt::format("{}. {}", missing, kEnrolUsage));
    }
    if (!server || !token) return usage_error(std::string(kEnrolUsage));
    return {};
}

// The configuration, read as the user the run acts as where it acts as one;
// a permission it lacks named with its remedy.
Result<LoadedConfig> load_enrol_config(const std::optional<std::string>& file, const EnrolServices& services) {
    auto loaded = services.acting ? load_config_acting(file, *services.acting, services.load_config)
                                  : services.load_config(file);
    if (!loaded && services.acting && services.acting->owner())
        return with_permission_remedy(std::move(loaded).error(), "reading the configuration file", services.acting);
    if (!loaded)
        return with_permission_remedy(std::move(loaded).error(), "reading the configuration file",
                                      "it is not open to this user");
    return loaded;
}

// The data directory checked, named, and made where it is not yet (by the
// owner of the service's files, where the run acts as them), and open to
// this user for writing.
Status check_enrol_data_dir(const Config& config, const EnrolServices& services, Console& console) {
    QX_TRY(check_data_dir_setting(config));
    const path data_dir = config.data_dir;
    say(console, said("Data directory: {}\n", Shown(config.data_dir)));
    QX_TRY(check_data_dir_place(data_dir));
    // A new data directory for a configuration of the service user's is
    // made by that user, as the daemon must write it, or named with the
    // command that makes it for that user.
    if (services.acting)
        if (auto st = services.acting->make_data_dir_for_owner(data_dir, data_dir_setting(config)); !st)
            return with_permission_remedy(std::move(st).error(), fmt::format("writing {}", data_dir.string()),
                                          services.acting);
    if (auto not_made = data_dir_not_made_text(data_dir_setting(config), data_dir))
        return Error(*not_made, ErrorKind::Io, EACCES);
    return check_data_dir_writable(data_dir);
}

// --starlink-addr: the dish's address checked and written into the
// configuration file.
Status write_dish_address(const std::optional<std::string>& given, const Config& config,
                          const EnrolServices& services, Console& console) {
    auto addr = cleaned(given);
    if (!addr) return {};
    auto normalised = services.parse_dish_address(*addr);
    if (!normalised) return std::move(normalised).error();
    if (!config.config_path) {
        return Error(
            "--starlink-addr needs a config file to write to and none was found; pass --config "
            "<path>, or set QX_STARLINK_ADDR in the service's environment");
    }
    QX_TRY(edit_configuration(services.acting, *config.config_path, *normalised));
    say(console,
        said("Starlink terminal address: {} (written to {})\n", Shown(*normalised), Shown(*config.config_path)));
    return {};
}

// The enrolment's warnings and retries, said beside the output.
EnrolControl enrol_console_control(Console& console) {
    EnrolControl control;
    control.on_warning = [&console](const std::string& warning) {
        say_beside(console, said("warning: {}\n", Shown(warning)));
    };
    control.on_retry = [&console](const EnrolRetry& r) {
        Said line =
            said("Attempt {} failed: {}. Next attempt in {} s.\n", r.attempt, Shown(r.cause), r.wait.count());
        if (r.attempt == 1) line += "  (Failed attempts are retried for up to about half an hour; Ctrl-C stops.)\n";
        say_beside(console, line);
    };
    return control;
}

// The enrolment done, and what picks the new identity up: the running
// daemon, or the next one started.
void say_enrolled(const EnrolledConfig& enrolled, const std::string& server, const path& data_dir,
                  const EnrolServices& services, Console& console) {
    if (services.daemon_runs && !services.daemon_runs(data_dir)) {
        // Nothing runs to pick it up: the daemon starts with it.
        say(console, said("✓ Enrolled as {} to {}\n"
                          "  No daemon runs on this data directory: it uses the new identity once it is "
                          "started; the service:\n{}\n",
                          Shown(enrolled.collector_id), Shown(shown_server_address(server)),
                          start_service_command()));
        return;
    }
    say(console, said("✓ Enrolled as {} to {}\n"
                      "  The running service picks the new identity up within seconds.\n"
                      "  If the terminal does not appear on the dashboard:{}\n",
                      Shown(enrolled.collector_id), Shown(shown_server_address(server)),
                      restart_service_command()));
}

Status run_enrol_steps(std::span<const std::string> args, const EnrolServices& services, Console& console) {
    auto parsed = parse_enrol_args(args);
    if (!parsed) return std::move(parsed).error();
    EnrolArgs& a = *parsed;
    if (a.help) {
        say(console, kEnrolHelp);
        return {};
    }
    std::optional<std::string> server = cleaned(a.server), token = cleaned(a.token), name = cleaned(a.name);
    QX_TRY(ask_enrol_values(server, token, name, console));

    auto loaded = load_enrol_config(a.config, services);
    if (!loaded) return std::move(loaded).error();
    const Config& config = loaded->config;
    // Keys of the file and QX_ variables nothing reads, as status and the daemon warn of them.
    for (const std::string& w : unknown_setting_warnings(config))
        say_beside(console, said("warning: {}\n", Shown(w)));
    QX_TRY(check_enrol_data_dir(config, services, console));
    const path data_dir = config.data_dir;
    QX_TRY(write_dish_address(a.starlink_addr, config, services, console));

    // From here on, the owner's files are written as the owner alone.
    if (services.acting) QX_TRY(services.acting->for_good());

    if (services.identity_exists(data_dir) && !a.force) return already_enrolled();

    // A store at db_path waits for the key it was made with: an enrolment
    // here would make a new key, which could not open it.
    QX_TRY(refuse_store_without_key(config, data_file_path(data_dir, DataFile::Dek), *os_dek_keystore()));

    warn_about_dropins(services.dropin_dir, console);

    // Made as the daemon's start makes it.
    if (auto st = prepare_data_dir(data_dir); !st)
        return with_permission_remedy(std::move(st).error(), fmt::format("writing {}", data_dir.string()),
                                          services.acting);

    // One enrolment of this collector at a time, held to the end: a second
    // would replace the first one's identity. An identity that an enrolment
    // which held it wrote meanwhile counts as one found above.
    auto claim = claim_enrolment(data_dir);
    if (!claim) return with_permission_remedy(std::move(claim).error(), fmt::format("writing {}", data_dir.string()),
                                      services.acting);
    if (services.identity_exists(data_dir) && !a.force) return already_enrolled();

    say(console, said("Enrolling with {} ...\n", Shown(shown_server_address(*server))));
    // Said once, as the token given on the command line goes to be used.
    if (a.token) say_beside(console, kTokenArgumentWarning);
    auto enrolled = services.enrol_collector(name, *server, *token, data_dir, enrol_console_control(console));
    if (!enrolled)
        return with_permission_remedy(
            std::move(enrolled).error().context("Enrolment failed — existing credentials (if any) were left untouched"),
            fmt::format("writing in {}", data_dir.string()), services.acting);
    say_enrolled(*enrolled, *server, data_dir, services, console);
    return {};
}

}  // namespace

Status run_enrol(std::span<const std::string> args, const EnrolServices& services, Console& console) {
    QX_TRY(run_enrol_steps(args, services, console));
    return console_written(console);
}

EnrolServices default_enrol_services() {
    EnrolServices s;
    s.load_config = [](const std::optional<std::string>& config_path) { return load_config(config_path); };
    s.parse_dish_address = parse_dish_address;
    s.identity_exists = [](const path& dir) { return locate_identity_files(dir).has_value(); };
    s.daemon_runs = [](const path& dir) {
        const auto holder = lock_holder(dir);
        return holder && holder->kind == LockHolder::Kind::Daemon;
    };
    s.enrol_collector = [](const std::optional<std::string>& name, const std::string& server, const std::string& token,
                           const path& data_dir, const EnrolControl& control) {
        return enrol_collector(name, server, token, data_dir, control);
    };
    s.dropin_dir = kDropinDir;
    return s;
}

Status enrol_command(std::span<const std::string> args) {
    Console console{stdin, stdout, platform::is_terminal(0), stderr};
    ActingUser acting;
    EnrolServices services = default_enrol_services();
    services.acting = &acting;
    return run_enrol(args, services, console);
}

}  // namespace qx::collector

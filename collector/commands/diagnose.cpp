#include "collector/commands/diagnose.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>

#include "collector/commands/command_line.hpp"
#include "collector/commands/service_env_as_root.hpp"
#include "collector/console/console.hpp"
#include "collector/data_dir/data_dir_lock.hpp"
#include "core/fs.hpp"

namespace qx::collector {

namespace {

using std::filesystem::path;

// Bundles of the same second, after the first: "-2" to "-100" before ".txt".
constexpr int kDiagnoseMaxSameSecond = 100;

// The bundle's file, created and open, not written yet.
struct NewBundleFile {
    fs::UniqueFd fd;
    path asked;  // in the folder as --out names it
    path at;     // where that leads, links followed
};

// Creates the bundle file under the first of its names that is new. An
// existing name (a bundle of the same second, or a link planted to redirect
// the write) is never truncated or followed, and the file is readable by
// its owner alone until it is handed over. Where it is is read back from
// the open file, as a folder on the way to it may be a link.
Result<NewBundleFile> create_new_bundle_file(const path& dir, int64_t now_ms) {
    const std::string first = bundle_file_name(now_ms);
    const std::string_view stem = std::string_view(first).substr(0, first.size() - 4);  // less ".txt"
    path p = dir / first;
    int fd = -1;
    for (int n = 2;; ++n) {
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST || n > kDiagnoseMaxSameSecond) break;
        p = dir / fmt::format("{}-{}.txt", stem, n);
    }
    if (fd < 0) return Error::from_errno().context(fmt::format("create {}", p.string()));
    NewBundleFile file{fs::UniqueFd(fd), p, {}};
    std::error_code ec;
    file.at = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec || !file.at.is_absolute()) file.at = std::filesystem::weakly_canonical(std::filesystem::absolute(p), ec);
    if (ec) file.at = p;
    return file;
}

Status write_bundle_file(NewBundleFile& file, std::string_view bytes) {
    Status st = fs::write_all(file.fd.get(), bytes);
    if (::close(file.fd.release()) != 0 && st.ok()) st = Error::from_errno();
    if (!st) return std::move(st).error().context(fmt::format("write {}", file.at.string()));
    return {};
}

// "Bundle written: <file>", and the folder asked for when it led elsewhere.
Said bundle_written_line(const NewBundleFile& file) {
    std::error_code ec;
    const path asked = std::filesystem::absolute(file.asked, ec).lexically_normal();
    if (ec || asked == file.at) return said("Bundle written: {}\n", Shown(file.asked));
    return said("Bundle written: {} (the folder asked for, {}, leads there)\n", Shown(file.at),
                Shown(file.asked.parent_path()));
}

}  // namespace

Result<int> run_diagnose_command(const Config& config, std::span<const std::string> args,
                                 const BundleInputs& inputs, std::FILE* out, ActingUser* acting) {
    auto parsed = parse_diagnose_args(args);
    if (!parsed) return std::move(parsed).error();
    if (parsed->help) {
        QX_TRY(write_output(out, kDiagnoseHelp));
        return 0;
    }
    // Keys of the file and QX_ variables nothing reads, as status and the
    // daemon warn of them (the bundle lists them too).
    if (inputs.warnings)
        for (const std::string& w : unknown_setting_warnings(config))
            (void)say_to(inputs.warnings, said("warning: {}\n", Shown(w)));
    QX_TRY(check_data_dir_setting(config));
    const path& out_dir = parsed->out_dir;
    const uint64_t max_log_mb = parsed->max_log_mb;

    const path data_dir = config.data_dir;
    const path log_dir = resolve_log_dir(data_dir, inputs.env);
    // The caller's file, where the caller asked for it, made first; then
    // the owner's files are read as the owner alone, with no way back to
    // root, and the bundle goes through the file already open. The banner
    // comes once the folder is seen to take the file, so that a folder that
    // cannot (missing, not the caller's to write) is the only thing said;
    // output that cannot be written still fails before a file is made.
    if (acting) QX_TRY(acting->as_caller());
    const Said banner =
        said("qx-collector diagnose — support bundle\n\n{}\n", said_data_inventory(max_log_mb));
    struct stat folder {};
    const bool takes_files = ::stat(out_dir.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
                             ::faccessat(AT_FDCWD, out_dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    if (takes_files) QX_TRY(write_output(out, banner));
    auto file = create_new_bundle_file(out_dir, inputs.now_ms);
    // Run from a folder of someone else's (sudo -u keeps the caller's).
    if (!file && (file.error().code() == EACCES || file.error().code() == EROFS) && !parsed->out_dir_given)
        return std::move(file).error().context(fmt::format(
            "the bundle is written into the current folder, which {} may not write: give --out <dir> with a "
            "folder it may write, as in --out /tmp",
            fs::user_name(::geteuid())));
    if (!file) return std::move(file).error();
    if (!takes_files) QX_TRY(write_output(out, banner));
    if (acting) QX_TRY(acting->for_good());
    QX_TRY(write_bundle_file(*file, write_diagnose_bundle(config, data_dir, log_dir, max_log_mb, inputs)));
    QX_TRY(write_output(out, bundle_written_line(*file) + "Attach this file to your support ticket.\n"));
    return 0;
}

Result<int> run_diagnose_command(const Config& config, std::span<const std::string> args, ActingUser& acting,
                                 std::optional<std::string> config_error) {
    BundleInputs inputs = process_bundle_inputs();
    inputs.config_error = std::move(config_error);
    // Read as root while the run may still be root: the service's settings,
    // as the setup page's own bundle gives them.
    const std::optional<ServiceEnvironment> read = read_service_environment_as_root(config.data_dir, acting);
    inputs.service_environment = [read](const path& data_dir) { return service_environment_read_before(read, data_dir); };
    return run_diagnose_command(config, args, inputs, stdout, &acting);
}

}  // namespace qx::collector

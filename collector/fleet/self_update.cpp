/*
 * Downloads and installs a newer collector. The manifest address comes from the environment, the
 * manifest is fetched into memory and searched for the version's artefact, and the package is
 * streamed into a staged file while it is hashed. It is renamed to its final name only once the
 * digest matches, and only then is its signature checked and the installer started. Leftover
 * partial downloads are cleared at start-up. SelfUpdateTasks runs each update on a jthread of its
 * own, so destroying it can stop and join them.
 */
#include "collector/fleet/self_update.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "collector/data_dir/data_files.hpp"
#include "collector/fleet/update_command.hpp"
#include "collector/fleet/update_manifest.hpp"
#include "core/log/log_targets.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/openssl_ptr.hpp"
#include "core/log/log.hpp"
#include "core/staged_file.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"

#ifndef QX_UPDATE_MANIFEST_URL_DEFAULT
#error "QX_UPDATE_MANIFEST_URL_DEFAULT must be set by the build"
#endif

namespace qx::collector {

namespace {

// The package on its way in: a staged file of its own beside its final
// name, hashed as it is written. Removed when dropped unless it was given
// its final name.
class IncomingPackage {
public:
    // The digest is started before any byte is written, because write feeds every piece to both
    // the digest and the file. A failure at either step returns an error and drops the staged
    // file.
    static Result<IncomingPackage> create(const std::filesystem::path& final_path) {
        auto staged = fs::StagedFile::create(final_path, {.mode = 0600});
        if (!staged) return std::move(staged).error().context("cannot create a temporary file in the data directory");
        IncomingPackage p(std::move(*staged));
        p.md_.reset(EVP_MD_CTX_new());
        if (!p.md_ || EVP_DigestInit_ex(p.md_.get(), EVP_sha256(), nullptr) != 1)
            return Error("cannot start a SHA-256 digest");
        return p;
    }

    Status write(std::string_view bytes) {
        // The digest is updated first. If it fails, that piece is not written at all.
        if (EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size()) != 1) return Error("SHA-256 digest failed");
        return staged_.write(bytes);
    }

    // The digest of everything written, 64 lower-case hexadecimal digits.
    std::string hex_digest() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // Any failure here gives an empty string rather than an error.
        if (EVP_DigestFinal_ex(md_.get(), md, &len) != 1) return {};
        return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
    }

    // Flushed to disk and renamed to its final name.
    Status commit() {
        // The flush comes before the rename, so the final name is only given to content already on
        // disk.
        if (auto st = staged_.finish(); !st) return std::move(st).error().context("cannot flush the package to disk");
        if (auto st = staged_.commit(); !st)
            return std::move(st).error().context(
                fmt::format("cannot rename the package to {}", staged_.target().string()));
        return {};
    }

private:
    explicit IncomingPackage(fs::StagedFile staged) : staged_(std::move(staged)) {}
    fs::StagedFile staged_;
    MdCtxPtr md_;
};

// "qx-collector-update-{version}.pkg": the final name of a package.
constexpr std::string_view kPackagePrefix = data_name::kUpdatePackagePrefix;
// Final package names: the prefix and the artefact suffix. remove_abandoned uses this to recognise
// staged files that belong to a package.
bool is_package_name(std::string_view name) {
    return name.starts_with(kPackagePrefix) && name.ends_with(kArtefactSuffix);
}

}  // namespace

std::optional<std::string> update_manifest_url() {
    const auto value = env_utf8("QX_UPDATE_MANIFEST_URL");
    if (!value) return std::string(QX_UPDATE_MANIFEST_URL_DEFAULT);
    const std::string_view trimmed = text::trim(*value);
    // Set but only whitespace means self-update is off. An unset variable falls back to the
    // build's default instead.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::vector<std::filesystem::path> remove_package_leftovers(const std::filesystem::path& data_dir) {
    // The staged name an earlier release gave a download: the final name
    // and mkostemp's six characters.
    auto is_earlier_leftover = [](std::string_view name) {
        // An earlier release's name is the prefix, anything, the suffix plus ".", and then exactly
        // six ASCII letters or digits. The size check keeps the substr calls in range.
        const std::string tail = fmt::format("{}.", kArtefactSuffix);
        constexpr size_t kRandom = 6;
        if (!name.starts_with(kPackagePrefix) || name.size() < kPackagePrefix.size() + tail.size() + kRandom)
            return false;
        const std::string_view random = name.substr(name.size() - kRandom);
        return name.substr(0, name.size() - kRandom).ends_with(tail) &&
               std::all_of(random.begin(), random.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
               });
    };
    auto removed_one = [](const std::filesystem::path& p) {
        QX_WARN(log::kUpdateLogTarget, "Removed a partial update download left by an earlier run",
                {"event", "update.leftover_removed"}, {"path", p.string()});
    };
    // Abandoned staged files go first, then a scan for names from the earlier release.
    std::vector<std::filesystem::path> removed = fs::remove_abandoned(data_dir, is_package_name);
    for (const auto& p : removed) removed_one(p);
    std::error_code ec;
    // An error in the directory iteration ends the scan quietly. Only what was removed up to then
    // is returned.
    for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // symlink_status does not follow links, so a symlink is skipped even when it points at a
        // regular file.
        if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
        if (!is_earlier_leftover(it->path().filename().string())) continue;
        // A file that cannot be unlinked is logged and left. It does not appear in the returned
        // list.
        if (::unlink(it->path().c_str()) != 0) {
            QX_WARN(log::kUpdateLogTarget, "Could not remove a partial update download", {"path", it->path().string()},
                    {"error", Error::from_errno().compact()});
            continue;
        }
        removed_one(it->path());
        removed.push_back(it->path());
    }
    // Sorted, so the result does not depend on directory order.
    std::sort(removed.begin(), removed.end());
    return removed;
}

Status self_update(const std::filesystem::path& data_dir, const std::string& version,
                   const SelfUpdateOptions& options, std::stop_token stop) {
    // The version names a file: only ever a sanitised one.
    if (version.empty() || sanitise_version(version) != version)
        return make_error("'{}' is not a plain version", text::lossy_utf8(version));

    // 1.
    const auto url = update_manifest_url();
    // The steps below stop at the first failure. The error's outermost context names the step.
    if (!url) return Error("self-update disabled (QX_UPDATE_MANIFEST_URL is empty)");

    // 2. and 3.
    std::string body;
    curl::HttpsGetOptions manifest_get{.needed_by = "The self-update",
                                       .trust = options.trust,
                                       .connect_limit = options.connect_limit,
                                       .total_limit = options.manifest_limit,
                                       .max_body = options.manifest_max_bytes,
                                       .stop = stop};
    // The whole manifest is held in memory, bounded by manifest_max_bytes.
    auto manifest_reply = curl::https_get(*url, manifest_get, [&](std::string_view piece) -> Status {
        body.append(piece);
        return {};
    });
    if (!manifest_reply) return std::move(manifest_reply).error().context("fetch manifest");
    // The HTTP status is judged before the body's own result, so a 4xx or 5xx reply is reported as
    // a status error.
    if (manifest_reply->status >= 400)
        return make_error("HTTP status {}", manifest_reply->status).context("manifest status");
    if (!manifest_reply->body) return std::move(manifest_reply->body).error().context("read manifest");
    // 4. to 6.
    auto artefact = read_update_manifest(body, version);
    if (!artefact) return std::move(artefact).error();
    // Released before the long package download. The artefact fields are used from here on.
    body = {};
    const std::string& pkg_url = artefact->url;
    const std::string& sha256 = artefact->sha256;

    // 7. to 9.: streamed into a temporary file and hashed on the way.
    const auto pkg_path = data_dir / fmt::format("qx-collector-update-{}.pkg", version);
    auto incoming = IncomingPackage::create(pkg_path);
    if (!incoming) return std::move(incoming).error().context("write pkg");
    std::optional<Error> write_error;
    curl::HttpsGetOptions pkg_get{.needed_by = "The self-update",
                                  .trust = options.trust,
                                  .connect_limit = options.connect_limit,
                                  .total_limit = options.package_limit,
                                  .max_body = options.package_max_bytes,
                                  .stop = stop};
    // A failing write is returned to abort the transfer. It is also kept in write_error, which is
    // checked once the reply and its status have been judged.
    auto pkg_reply = curl::https_get(pkg_url, pkg_get, [&](std::string_view piece) -> Status {
        auto st = incoming->write(piece);
        if (!st) write_error = st.error();
        return st;
    });
    if (!pkg_reply) return std::move(pkg_reply).error().context("download pkg");
    if (pkg_reply->status >= 400) return make_error("HTTP status {}", pkg_reply->status).context("pkg status");
    if (write_error) return std::move(*write_error).context("write pkg");
    if (!pkg_reply->body) return std::move(pkg_reply->body).error().context("read pkg");
    const std::string got = incoming->hex_digest();
    // Compared as text, so the manifest's hash must be in the same lower-case hex that hex_digest
    // gives. On a mismatch, incoming is dropped uncommitted and the staged file goes with it.
    if (got != sha256) return make_error("pkg SHA-256 mismatch: manifest {} got {}", sha256, got);
    if (auto st = incoming->commit(); !st) return std::move(st).error().context("write pkg");

    // 10.
    platform::PackageInstaller& installer =
        options.installer ? *options.installer : platform::system_package_installer();
    const auto check = installer.check_signature(pkg_path);
    // Failed carries the installer's own error text. Any other status that is not Ok is a refusal
    // without detail.
    if (check.status == platform::InstallerReply::Status::Failed) return Error(check.error).context("pkgutil");
    if (check.status != platform::InstallerReply::Status::Ok)
        return Error("pkg signature check failed - refusing to install");

    // 11.
    QX_INFO(log::kUpdateLogTarget,
            "Verified update downloaded - handing to the installer (the daemon restarts underneath us)",
            {"event", "collector.update_applying"}, {"version", version});

    // 12.
    const auto started = installer.start_install(pkg_path);
    // Success means only that the installer was started, not that it finished.
    if (started.status != platform::InstallerReply::Status::Ok)
        return Error(started.error).context("spawn installer");
    return {};
}

void run_self_update(std::stop_token stop, const std::filesystem::path& data_dir, const std::string& version,
                     const SelfUpdateOptions& options) {
    auto st = self_update(data_dir, version, options, std::move(stop));
    if (!st)
        QX_WARN(log::kUpdateLogTarget, "Self-update failed - the running version is untouched",
                {"event", "collector.update_failed"}, {"version", version}, {"error", st.error().message()});
}

// All tasks are taken out under the lock, then every stop is requested before any join. Left to
// the jthread destructors alone, each task would be stopped only when its turn to join came, so
// they would stop one after another.
SelfUpdateTasks::~SelfUpdateTasks() {
    std::list<Task> tasks;
    {
        MutexLock lock(mu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    // Each jthread joins as the list goes.
}

void SelfUpdateTasks::start(std::filesystem::path data_dir, std::string version, SelfUpdateOptions options) {
    MutexLock lock(mu_);
    // Ended tasks leave: their threads join at once.
    tasks_.remove_if([](const Task& t) { return t.done->load(); });
    // Shared between the Task and its thread's lambda, so the flag lives as long as either of
    // them.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([done, data_dir = std::move(data_dir), version = std::move(version),
                                              options = std::move(options)](std::stop_token stop) {
                              run_self_update(stop, data_dir, version, options);
                              done->store(true);
                          })});
}

// No stop is requested, so each task runs to its own end. A task started after the swap goes into
// the new list and is not waited for.
void SelfUpdateTasks::wait() {
    std::list<Task> tasks;
    {
        MutexLock lock(mu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
}

}  // namespace qx::collector

// The built-in self-update: the fleet's update manifest read over HTTPS, its
// ".pkg" artefact downloaded into the data directory (under a temporary
// name, hashed as it is written, renamed to "qx-collector-update-{version}.pkg"
// only once its SHA-256 matched), its installer signature checked, and the
// installation started by the platform's package installer. Until the
// installer takes over, the running version and its files stay untouched.
//
// Thread contract: update_manifest_url and self_update may run on any
// thread; self_update blocks for its transfers (within the options' limits)
// and returns early when `stop` is requested. SelfUpdateTasks is called
// from the stream's receive loop and by its owner; its methods take its own
// lock. The installer named in the options must outlive every task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client/curl.hpp"
#include "core/error.hpp"
#include "core/sync.hpp"
#include "platform/package_installer.hpp"

namespace qx::collector {

// Bounds on what the update server may send.
inline constexpr uint64_t kManifestMaxBytes = 1024 * 1024;
inline constexpr uint64_t kPackageMaxBytes = 512ull * 1024 * 1024;

// QX_UPDATE_MANIFEST_URL trimmed; unset or not UTF-8: the build's default
// address; blank: nothing (self-update is off).
std::optional<std::string> update_manifest_url();

struct SelfUpdateOptions {
    // Whom the update server's certificate must lead to.
    curl::TrustStore trust = curl::TrustStore::system();
    std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
    // Each transfer as a whole.
    std::chrono::milliseconds manifest_limit{std::chrono::minutes(2)};
    std::chrono::milliseconds package_limit{std::chrono::hours(1)};
    uint64_t manifest_max_bytes = kManifestMaxBytes;
    uint64_t package_max_bytes = kPackageMaxBytes;
    // Null: the system's (platform::system_package_installer()).
    platform::PackageInstaller* installer = nullptr;
};

// Updates the collector to `version` (already sanitised) from the manifest.
// Success: the installer was started. The errors' outermost messages name
// the step that failed ("fetch manifest", "pkg SHA-256 mismatch: ...", ...).
Status self_update(const std::filesystem::path& data_dir, const std::string& version,
                   const SelfUpdateOptions& options = {}, std::stop_token stop = {});

// The task body: self_update, and on failure the warning "Self-update failed
// - the running version is untouched" with the version and the error.
void run_self_update(std::stop_token stop, const std::filesystem::path& data_dir, const std::string& version,
                     const SelfUpdateOptions& options = {});

// Removes the partial downloads that a process killed during a download
// left in `data_dir` (abandoned staged files of a package, and
// "qx-collector-update-{version}.pkg.XXXXXX" as an earlier release named
// them; regular files only), logging each at WARN, and returns them. Run at start-up,
// before any self-update task can exist.
std::vector<std::filesystem::path> remove_package_leftovers(const std::filesystem::path& data_dir);

// The running self-update tasks, one thread each. Destroying the holder
// stops every task (its transfer is abandoned) and waits for it.
class SelfUpdateTasks {
public:
    SelfUpdateTasks() = default;
    ~SelfUpdateTasks();
    SelfUpdateTasks(const SelfUpdateTasks&) = delete;
    SelfUpdateTasks& operator=(const SelfUpdateTasks&) = delete;

    // Starts run_self_update on a thread of its own, with copies of the values.
    void start(std::filesystem::path data_dir, std::string version, SelfUpdateOptions options);
    // Waits until every task started so far has ended by itself.
    void wait();

private:
    struct Task {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    Mutex mu_;
    std::list<Task> tasks_ QX_GUARDED_BY(mu_);
};

}  // namespace qx::collector

#include "collector/enrolment/enrol_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "collector/data_dir/lock_holder.hpp"
#include "core/clock.hpp"
#include "core/sync.hpp"

namespace qx::collector {

namespace {

constexpr mode_t kEnrolLockMode = 0644;
// Between tries while another holder has the claim.
constexpr std::chrono::milliseconds kEnrolClaimPoll{50};
// How many times the lock is tried in a row when its holder lets go before
// it can be named.
constexpr int kEnrolClaimRounds = 8;

// Why this enrolment may not run: the holder of the claim, by what it is.
Error enrolment_held_by(const std::optional<LockHolder>& holder, const std::filesystem::path& data_dir) {
    const std::string rest = fmt::format(
        "is enrolling this collector (data directory {}), perhaps still waiting for the fleet server. Let it "
        "finish, then see `qx-collector status` (nothing was changed).",
        data_dir.string());
    if (!holder) return make_error("Another enrolment {}", rest);
    if (holder->kind == LockHolder::Kind::Enrol)
        return make_error("Another qx-collector enrol (process {}) {}", holder->pid, rest);
    return make_error("The setup page of the qx-collector daemon (process {}) {}", holder->pid, rest);
}

}  // namespace

Result<fs::UniqueFd> claim_enrolment(const std::filesystem::path& data_dir, std::chrono::milliseconds wait) {
    const std::filesystem::path lock = data_dir / kEnrolLockFile;
    // Read-only: an flock needs no more, whoever owns the file.
    auto fd = fs::open_regular(lock, O_RDONLY | O_CREAT | O_NOFOLLOW, kEnrolLockMode);
    if (!fd) return std::move(fd).error().context(fmt::format("Failed to open {}", lock.string()));
    // Whatever the umask, when this user owns it.
    (void)::fchmod(fd->get(), kEnrolLockMode);
    const SteadyClock& clock = system_steady_clock();
    const auto deadline = clock.now() + wait;
    for (int round = 1;; ++round) {
        if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*fd);
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Error::from_errno().context(fmt::format("Failed to lock {}", lock.string()));
        if (clock.now() < deadline) {
            sleep_for(std::stop_token{}, kEnrolClaimPoll, clock);
            round = 0;
            continue;
        }
        // A holder that let go before it could be named: try again.
        auto holder = lock_holder(lock);
        if (holder || round >= kEnrolClaimRounds) return enrolment_held_by(holder, data_dir);
    }
}

}  // namespace qx::collector

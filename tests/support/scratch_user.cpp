/*
 * The constructor makes the user and stops at the first unmet need, which it records in why_not_.
 * The destructor removes the user only if useradd succeeded.
 */
#include "tests/support/scratch_user.hpp"

#include <filesystem>
#include <map>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/support/subprocess.hpp"

namespace qx::test {

namespace {

// useradd and userdel run with only this PATH in their environment.
const std::map<std::string, std::string> kToolEnv = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};

}  // namespace

ScratchUser::ScratchUser(std::string_view prefix) : name_(fmt::format("{}-{}", prefix, ::getpid())) {
    if (::geteuid() != 0) {
        why_not_ = "only root makes a user";
        return;
    }
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel"})
        if (!std::filesystem::exists(tool)) {
            why_not_ = fmt::format("{} is not installed", tool);
            return;
        }
    SpawnOptions o;
    o.args = {"--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", name_};
    o.env = kToolEnv;
    auto r = run_process("/usr/sbin/useradd", std::move(o));
    if (r.exit_code != 0) {
        why_not_ = "useradd " + name_ + ": " + r.err;
        return;
    }
    // Set before the passwd lookup, so the destructor removes the user even when the lookup fails.
    made_ = true;
    const passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) {
        why_not_ = "no passwd entry for " + name_;
        return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
}

ScratchUser::~ScratchUser() {
    if (!made_) return;
    SpawnOptions o;
    o.args = {name_};
    o.env = kToolEnv;
    // userdel's result is not checked.
    run_process("/usr/sbin/userdel", std::move(o));
}

}  // namespace qx::test

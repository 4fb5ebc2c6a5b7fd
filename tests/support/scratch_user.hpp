// A system user made for one test and removed with it (its group too), by
// the system's useradd and userdel: the service user of an installed tree,
// or a third user beside it. Only root can make one; where it cannot be
// made, why_not() says why, for the test to skip with.
//
// Thread contract: one object per test, made and destroyed on the test's
// thread.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace qx::test {

class ScratchUser {
public:
    // Named "<prefix>-<this process's number>", so that tests run at once
    // in other processes make users of their own.
    explicit ScratchUser(std::string_view prefix = "qx-inst");
    ~ScratchUser();
    ScratchUser(const ScratchUser&) = delete;
    ScratchUser& operator=(const ScratchUser&) = delete;

    // Empty when the user is there.
    const std::string& why_not() const { return why_not_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_, why_not_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace qx::test

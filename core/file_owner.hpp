// Users named as the system names them, and the words for a file this
// user may not read: the owner and mode of what refused it.
//
// Thread contract: plain functions, safe from any thread, that never wait.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qx::fs {

// The name of the user `uid`, or "user {uid}" where the system has none.
std::string user_name(uid_t uid);
// Whether `uid` (as this process sees it) is a user of this process's user
// namespace, as /proc/self/uid_map maps them: always so outside one. Inside
// one (`unshare -r`), an owner the namespace does not map is shown as the
// overflow user (nobody), whom no process here can become: such a user is
// no one to act as or to name in a remedy.
bool user_mapped_here(uid_t uid);
// Whether this process runs in a user namespace of its own, with no more
// than some users of the machine mapped (its uid 0 is then no root).
bool in_user_namespace();
// The user `uid` as chown takes it: its name, or its number where the
// system has no name for it.
std::string chown_user(uid_t uid);

// Why reading `file` was denied to this user and what to do: a file it can
// see is named with its owner and mode (a run as root leaves it root's),
// one of its own whose mode keeps even it out with `closed` after it (what
// the caller has its owner do: a command, where one is printed, comes from
// the caller's remedies); for one it cannot see, `unseen` is said instead.
std::string reading_denied_text(const std::filesystem::path& file, std::string unseen, std::string_view closed);

}  // namespace qx::fs

// The operating system's installer of signed update packages: it checks a
// downloaded package's installer signature and starts the installation,
// which then runs outside the daemon and restarts it. Linux has no such
// installer in this build: its one reports itself unavailable and refuses
// both steps with "not available in this build".
//
// Thread contract: an installer keeps no state of its own between calls;
// its methods may be called from any thread. The system's installer lives
// for the whole process.
#pragma once

#include <filesystem>
#include <string>

namespace qx::platform {

struct InstallerReply {
    enum class Status {
        Ok,       // check: the signature is the expected one; install: started
        Refused,  // check only: the package is not signed as it must be
        Failed,   // the tool could not be run (or started)
    };
    Status status = Status::Failed;
    std::string error;  // Failed: why
};

class PackageInstaller {
public:
    virtual ~PackageInstaller() = default;
    // False when this build cannot install packages at all.
    virtual bool available() const = 0;
    // Checks the package's installer signature, waiting for the check to end.
    virtual InstallerReply check_signature(const std::filesystem::path& package) = 0;
    // Starts the installation of the package, detached in a process group of
    // its own, and returns once it started; the installation removes the
    // package when it succeeds.
    virtual InstallerReply start_install(const std::filesystem::path& package) = 0;
};

// This build's installer.
PackageInstaller& system_package_installer();

}  // namespace qx::platform

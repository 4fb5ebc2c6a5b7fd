/*
 * Gives this build one process-wide package installer, built on first call, that reports itself
 * unavailable and answers every signature check or install with Failed and one fixed reason.
 */
#include "platform/package_installer.hpp"

namespace qx::platform {

namespace {

// Linux: no package installer.
class NoPackageInstaller final : public PackageInstaller {
public:
    bool available() const override { return false; }
    InstallerReply check_signature(const std::filesystem::path&) override { return unavailable(); }
    InstallerReply start_install(const std::filesystem::path&) override { return unavailable(); }

private:
    static InstallerReply unavailable() {
        return {InstallerReply::Status::Failed, "the package installer is not available in this build"};
    }
};

}  // namespace

PackageInstaller& system_package_installer() {
    static NoPackageInstaller installer;
    return installer;
}

}  // namespace qx::platform

// A package installer that installs nothing: it records each package it is
// asked to check or install (with the bytes the package held then) and
// answers as the test sets it up.
//
// Thread contract: called from a self-update task while the test reads it;
// every method takes the installer's lock.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "platform/package_installer.hpp"

namespace qx::test {

class RecordingInstaller final : public platform::PackageInstaller {
public:
    struct Seen {
        std::filesystem::path package;
        std::string bytes;  // what the file held when the call came ("<missing>" when absent)
    };

    bool available() const override { return true; }
    platform::InstallerReply check_signature(const std::filesystem::path& package) override {
        std::lock_guard lock(mu_);
        checked_.push_back(seen(package));
        return check_reply;
    }
    platform::InstallerReply start_install(const std::filesystem::path& package) override {
        std::lock_guard lock(mu_);
        installed_.push_back(seen(package));
        return install_reply;
    }

    std::vector<Seen> checked() const {
        std::lock_guard lock(mu_);
        return checked_;
    }
    std::vector<Seen> installed() const {
        std::lock_guard lock(mu_);
        return installed_;
    }

    // Set before the installer is used.
    platform::InstallerReply check_reply{platform::InstallerReply::Status::Ok, {}};
    platform::InstallerReply install_reply{platform::InstallerReply::Status::Ok, {}};

private:
    static Seen seen(const std::filesystem::path& package) {
        auto bytes = fs::read_file(package);
        return {package, bytes ? *bytes : std::string("<missing>")};
    }
    mutable std::mutex mu_;
    std::vector<Seen> checked_;
    std::vector<Seen> installed_;
};

}  // namespace qx::test

// The stream's writers of certs/ (a renewed certificate, the CA bundle, a
// delivered deny list) replace their files only under the lock of certs/
// that enrolment takes: while another holder keeps it, they wait, and give
// up after their wait with the lock's Timeout error, changing nothing.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "collector/enrolment/deny_list_install.hpp"
#include "collector/enrolment/identity.hpp"
#include "collector/enrolment/renewal.hpp"
#include "collector/enrolment/trust_anchors.hpp"
#include "collector/state/state.hpp"
#include "core/fs.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

// Applies one update from the stream, waiting at most the given time for the lock.
using CertDirUpdate = std::function<void(std::chrono::milliseconds)>;

struct CertDirWriterCase {
    const char* name;
    const char* file;     // in certs/, the file the update replaces
    const char* warning;  // logged when the lock stays held past the wait
    // Readies the update on an enrolled collector.
    std::function<CertDirUpdate(CollectorState&)> prepare;
};

std::string cert_dir_file_text(const std::filesystem::path& p) {
    auto text = fs::read_file(p);
    return text ? *text : std::string("<absent>");
}

TEST(CertDirWriters, WaitForTheLockOfCertsAndGiveUpUnchanged) {
    const test::TestPki& pki = test::shared_pki();
    const CertDirWriterCase cases[] = {
        {"renewed certificate", "collector.crt",
         "Cannot lock the certificate directory for the renewal \u2014 keeping the current identity",
         [&](CollectorState& state) -> CertDirUpdate {
             auto csr = start_renewal(state);
             EXPECT_TRUE(csr);
             const std::string chain = pki.sign_collector_csr(csr.value_or("")) + pki.org_intermediate.cert_pem;
             return [&state, chain](std::chrono::milliseconds wait) {
                 (void)apply_renewed_certificate(state, state, chain, wait);
             };
         }},
        {"CA bundle", "ca.crt",
         "Cannot lock the certificate directory for the CA bundle \u2014 keeping the current anchors",
         [&](CollectorState& state) -> CertDirUpdate {
             const std::string bundle =
                 pki.org_root.cert_pem + test::self_signed({.common_name = "Second Org Root", .ca = true}).cert_pem;
             return [&state, bundle](std::chrono::milliseconds wait) { apply_ca_bundle(state, bundle, "", wait); };
         }},
        {"transport root", "transport-root.crt",
         "Cannot lock the certificate directory for the CA bundle \u2014 keeping the current anchors",
         [&](CollectorState& state) -> CertDirUpdate {
             const std::string roots =
                 pki.transport_root.cert_pem +
                 test::issue(pki.transport_root, {.common_name = "Transport Root 2", .ca = true}).cert_pem;
             return [&state, roots, ca = pki.org_root.cert_pem](std::chrono::milliseconds wait) {
                 apply_ca_bundle(state, ca, roots, wait);
             };
         }},
        {"deny list", "deny-list.json",
         "Cannot lock the certificate directory for a delivered deny-list \u2014 keeping the current one",
         [&](CollectorState& state) -> CertDirUpdate {
             const std::string envelope = pki.signed_deny_list({.version = 1, .fingerprints = {std::string(64, 'd')}});
             return [&state, envelope](std::chrono::milliseconds wait) {
                 apply_delivered_deny_list(state.data_dir, envelope, wait);
             };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto state = test::enrolled_state(dir.path());
        const auto certs = dir / "certs";
        const auto file = certs / c.file;
        const CertDirUpdate update = c.prepare(*state);
        const std::string before = cert_dir_file_text(file);

        // Held past the wait: nothing changes, and the lock's error is
        // logged. (The update runs in a child for its log; the lock the
        // child inherits is still this holder's.)
        {
            auto held = lock_cert_dir(certs, 0ms);
            ASSERT_TRUE(held.ok()) << held.error().compact();
            auto run = test::run_logged([&] {
                update(100ms);
                return 0;
            });
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(cert_dir_file_text(file), before);
            auto warned = run.with_message(c.warning);
            EXPECT_EQ(warned.size(), 1u) << run.err;
            for (const auto& w : warned) {
                EXPECT_EQ(w.value("level", ""), "WARN");
                EXPECT_EQ(w.value("target", ""), "qx_collector::lifecycle");
                EXPECT_NE(w.value("error", "").find("has held it for more than 100 ms"), std::string::npos)
                    << w.value("error", "");
            }
        }

        // Let go within the wait: the update waits for it and goes ahead.
        // (The pause only makes the waiting likely; the outcome does not
        // depend on it.)
        {
            auto held = lock_cert_dir(certs, 0ms);
            ASSERT_TRUE(held.ok()) << held.error().compact();
            std::jthread writer([&] { update(kCertDirLockWait); });
            std::this_thread::sleep_for(200ms);
            held->reset();
        }
        EXPECT_NE(cert_dir_file_text(file), before);
        EXPECT_FALSE(std::filesystem::exists(certs / "collector.crt.new"));
    }
}

}  // namespace
}  // namespace qx::collector

// The stream's writers of certs/ (a renewed certificate, the CA bundle, a
// delivered deny list) replace their files only under the lock of certs/
// that enrolment takes: while another holder keeps it, they wait, and give
// up after their wait with the lock's Timeout error, changing nothing.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "collector/enrolment/deny_list_install.hpp"
#include "collector/enrolment/identity.hpp"
#include "collector/enrolment/renewal.hpp"
#include "collector/enrolment/trust_anchors.hpp"
#include "collector/state/state.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/logged_run.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

// Applies one update from the stream, waiting at most the given time (on
// the clock given) for the lock.
using CertDirUpdate = std::function<void(std::chrono::milliseconds, const SteadyClock&)>;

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
             return [&state, chain](std::chrono::milliseconds wait, const SteadyClock& clock) {
                 (void)apply_renewed_certificate(state, state, chain, wait, clock);
             };
         }},
        {"CA bundle", "ca.crt",
         "Cannot lock the certificate directory for the CA bundle \u2014 keeping the current anchors",
         [&](CollectorState& state) -> CertDirUpdate {
             const std::string bundle =
                 pki.org_root.cert_pem + test::self_signed({.common_name = "Second Org Root", .ca = true}).cert_pem;
             return [&state, bundle](std::chrono::milliseconds wait, const SteadyClock& clock) {
                 apply_ca_bundle(state, bundle, "", wait, clock);
             };
         }},
        {"transport root", "transport-root.crt",
         "Cannot lock the certificate directory for the CA bundle \u2014 keeping the current anchors",
         [&](CollectorState& state) -> CertDirUpdate {
             const std::string roots =
                 pki.transport_root.cert_pem +
                 test::issue(pki.transport_root, {.common_name = "Transport Root 2", .ca = true}).cert_pem;
             return [&state, roots, ca = pki.org_root.cert_pem](std::chrono::milliseconds wait,
                                                                const SteadyClock& clock) {
                 apply_ca_bundle(state, ca, roots, wait, clock);
             };
         }},
        {"deny list", "deny-list.json",
         "Cannot lock the certificate directory for a delivered deny-list \u2014 keeping the current one",
         [&](CollectorState& state) -> CertDirUpdate {
             const std::string envelope = pki.signed_deny_list({.version = 1, .fingerprints = {std::string(64, 'd')}});
             return [&state, envelope](std::chrono::milliseconds wait, const SteadyClock& clock) {
                 apply_delivered_deny_list(state.data_dir, envelope, wait, clock);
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
                update(100ms, system_steady_clock());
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

        // Let go within the wait: the update, which found the lock held and
        // waits on the clock to try again, goes ahead at its next try.
        {
            ManualClock clock;
            auto held = lock_cert_dir(certs, 0ms);
            ASSERT_TRUE(held.ok()) << held.error().compact();
            std::atomic<bool> done{false};
            std::jthread writer([&] {
                update(kCertDirLockWait, clock);
                done = true;
            });
            EXPECT_TRUE(test::eventually([&] { return clock.waiters() > 0; }))
                << "the update did not wait for the lock";
            EXPECT_EQ(cert_dir_file_text(file), before) << "the update went ahead while the lock was held";
            held->reset();
            // Its next try comes when the clock has moved its pause on.
            EXPECT_TRUE(test::eventually([&] {
                clock.advance(50ms);
                return done.load();
            }));
        }
        EXPECT_NE(cert_dir_file_text(file), before);
        EXPECT_FALSE(std::filesystem::exists(certs / "collector.crt.new"));
    }
}

}  // namespace
}  // namespace qx::collector

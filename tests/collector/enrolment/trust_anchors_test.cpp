#include "collector/enrolment/trust_anchors.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using test::Credential;
using test::TestPki;


// A new root key cross-signed by the current transport root, a new
// self-signed root, an expired cross-signed one, and a non-CA.
struct Rollover {
    Credential cross = test::issue(test::shared_pki().transport_root, {.common_name = "Transport Root 2", .ca = true});
    Credential self = test::self_signed({.common_name = "Transport Root 2", .ca = true});
    Credential expired = test::issue(test::shared_pki().transport_root, {.common_name = "Transport Root 0",
                                                            .ca = true,
                                                            .not_before = 1'000'000'000,
                                                            .not_after = 1'100'000'000});
    Credential leaf = test::issue(test::shared_pki().transport_root, {.common_name = "not a CA"});
};

const Rollover& roll() {
    static const Rollover r;
    return r;
}


TEST(AnchorRollover, Reasons) {
    const std::string current = test::shared_pki().transport_root.cert_pem;
    struct Case {
        const char* name;
        std::string delivered;
        std::string reason;  // empty: adopted
    };
    const std::vector<Case> cases{
        {"current plus cross-signed", current + roll().cross.cert_pem, ""},
        {"cross-signed alone", roll().cross.cert_pem, ""},
        {"expired cross-signed", roll().expired.cert_pem, ""},
        {"other blocks around", "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n" + roll().cross.cert_pem, ""},
        {"self-signed root", roll().self.cert_pem,
         "delivered anchor #0 is neither already pinned nor cross-signed by a pinned anchor \u2014 refusing to adopt "
         "it"},
        {"current plus a leaf", current + roll().leaf.cert_pem, "delivered anchor #1 is not a CA certificate"},
        {"no certificate", "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n", "the delivered anchor set is empty"},
        {"undecodable", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n",
         "parse the delivered anchor set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status st = check_anchor_rollover(current, c.delivered);
        if (c.reason.empty()) {
            EXPECT_TRUE(st) << st.error().compact();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.reason);
        }
    }
}

struct BundleFixture : ::testing::Test {
    BundleFixture() {
        auto dek = decode_dek("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        EXPECT_TRUE(dek.ok());
        state.dek = *dek;
        state.data_dir = dir.path();
        auto sealed = seal_private_key(test::shared_pki().collector.key_pem, state.dek);
        EXPECT_TRUE(sealed.ok());
        test::put_file(dir / "certs/collector.crt", test::shared_pki().collector_chain_pem());
        test::put_file(dir / "certs/collector.key.enc", *sealed);
        test::put_file(dir / "certs/ca.crt", test::shared_pki().org_root.cert_pem);
        test::put_file(dir / "certs/transport-root.crt", test::shared_pki().transport_root.cert_pem);
    }
    test::TempDir dir;
    CollectorState state;
};

TEST_F(BundleFixture, TransportRootSeedNoOpRolloverAndRefusal) {
    const auto root = dir / "certs/transport-root.crt";
    const std::string current = test::shared_pki().transport_root.cert_pem;
    const std::string ca = test::shared_pki().org_root.cert_pem;
    struct Case {
        const char* name;
        std::optional<std::string> file;  // before; nullopt: absent
        std::string delivered;
        std::string after;
    };
    const std::vector<Case> cases{
        {"seeded when absent", std::nullopt, current, current},
        {"seeded over a newline", "\n", current, current},
        {"identical", current, current, current},
        {"cross-signed rollover", current, current + roll().cross.cert_pem, current + roll().cross.cert_pem},
        {"self-signed refused", current, roll().self.cert_pem, current},
        {"leaf refused", current, current + roll().leaf.cert_pem, current},
        {"blank skips", current, "  \n", current},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root);
        if (c.file) test::put_file(root, *c.file);
        apply_ca_bundle(state, ca, c.delivered);
        EXPECT_EQ(test::read_text(root), c.after);
        EXPECT_EQ(test::read_text(dir / "certs/ca.crt"), ca);
    }
}

TEST_F(BundleFixture, TrustBundleOnlyWhenItWorksWithTheIdentity) {
    const auto ca_path = dir / "certs/ca.crt";
    const std::string both = test::shared_pki().org_root.cert_pem + roll().self.cert_pem;
    // Another root: the collector's chain does not lead to it, but a CA set
    // that merely holds certificates still builds.
    apply_ca_bundle(state, both, "");
    EXPECT_EQ(test::read_text(ca_path), both);

    apply_ca_bundle(state, "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n", "");
    EXPECT_EQ(test::read_text(ca_path), both) << "a bundle without a certificate is refused";

    auto other = decode_dek("ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    ASSERT_TRUE(other.ok());
    state.dek = *other;
    apply_ca_bundle(state, test::shared_pki().org_root.cert_pem, "");
    EXPECT_EQ(test::read_text(ca_path), both) << "a key sealed under another DEK refuses the bundle";

    std::filesystem::remove(dir / "certs/collector.crt");
    apply_ca_bundle(state, test::shared_pki().org_root.cert_pem, "");
    EXPECT_EQ(test::read_text(ca_path), both) << "no collector certificate refuses the bundle";
}

// A delivered trust bundle or transport root that holds no usable
// certificate (empty, blank, not PEM, a section that decodes to nothing)
// changes neither file, whether a root is pinned or not.
TEST_F(BundleFixture, DamagedDeliveriesChangeNothing) {
    const auto root = dir / "certs/transport-root.crt";
    const auto ca_path = dir / "certs/ca.crt";
    const std::string pinned = test::shared_pki().transport_root.cert_pem;
    const std::string ca = test::shared_pki().org_root.cert_pem;
    const std::pair<const char*, std::string> damages[] = {
        {"empty", ""},
        {"whitespace only", " \n\t\n"},
        {"garbage", "this is not PEM at all\n"},
        {"a section that decodes to nothing", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"},
    };
    struct Case {
        std::string name;
        std::optional<std::string> pinned;  // transport-root.crt before and after; nullopt: absent
        std::string bundle, root;           // delivered
    };
    std::vector<Case> cases;
    for (const auto& [damage, text] : damages) {
        cases.push_back({std::string("trust bundle ") + damage, pinned, text, ""});
        cases.push_back({std::string("transport root ") + damage + ", none pinned", std::nullopt, ca, text});
        cases.push_back({std::string("transport root ") + damage + ", one pinned", pinned, ca, text});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root);
        if (c.pinned) test::put_file(root, *c.pinned);
        test::put_file(ca_path, ca);
        apply_ca_bundle(state, c.bundle, c.root);
        EXPECT_EQ(test::read_text(ca_path), ca);
        if (c.pinned)
            EXPECT_EQ(test::read_text(root), *c.pinned);
        else
            EXPECT_FALSE(std::filesystem::exists(root));
    }
}

TEST_F(BundleFixture, ARefusedRootStillLetsTheBundleIn) {
    std::filesystem::remove(dir / "certs/ca.crt");
    apply_ca_bundle(state, test::shared_pki().org_root.cert_pem, roll().self.cert_pem);
    EXPECT_EQ(test::read_text(dir / "certs/transport-root.crt"), test::shared_pki().transport_root.cert_pem);
    EXPECT_EQ(test::read_text(dir / "certs/ca.crt"), test::shared_pki().org_root.cert_pem);
}

TEST_F(BundleFixture, ReplacedAnchorsAreWritableByTheCollectorAloneAndLeaveNoTemporaryFile) {
    std::filesystem::remove(dir / "certs/ca.crt");
    apply_ca_bundle(state, test::shared_pki().org_root.cert_pem, test::shared_pki().transport_root.cert_pem + roll().cross.cert_pem);
    ASSERT_EQ(test::read_text(dir / "certs/transport-root.crt"), test::shared_pki().transport_root.cert_pem + roll().cross.cert_pem);
    ASSERT_EQ(test::read_text(dir / "certs/ca.crt"), test::shared_pki().org_root.cert_pem);
    for (auto name : {"certs/transport-root.crt", "certs/ca.crt"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "certs")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"ca.crt", "collector.crt", "collector.key.enc", "transport-root.crt"}));
}

}  // namespace
}  // namespace qx::collector

/*
 * Exercises certificate renewal of the collector end to end on a temporary data directory.
 * start_renewal stages a fresh key and yields a CSR, check_renewal_chain judges a leaf,
 * intermediate and root triple, and apply_renewed_certificate installs a delivered chain with the
 * staged key. RenewalFixture seeds the directory with the shared test PKI's collector chain, its
 * key sealed under a fixed DEK, and the org root as ca.crt, so each test starts from a working
 * identity. Each test ends in one of two checked outcomes: expect_untouched (the seeded files
 * remain and no .new leftovers exist) or expect_renewed. Tests call renew() before applying
 * because applying needs a staged key.
 */
#include "collector/enrolment/renewal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using test::CertOptions;
using test::Credential;
using test::TestPki;



// Yields the first DER certificate parsed from pem, or an empty string when certs_from_pem returns
// no value.
std::string der_of(const std::string& pem) {
    auto d = certs_from_pem(pem);
    return d ? d->front() : std::string();
}

// Intermediates and a root beside the test PKI's own.
struct Others {
    // A CA with no path length constraint: refused as an intermediate, and also the
    // non-self-signed issuer under which under_sub is made.
    Credential no_path_len = test::issue(test::shared_pki().org_root, {.common_name = "No Path Length", .ca = true});
    Credential path_len_1 = test::issue(test::shared_pki().org_root, {.common_name = "Path Length 1", .ca = true, .path_len = 1});
    // A self-signed root unrelated to the shared PKI; other_inter below it meets every
    // intermediate rule but is not signed by the org root.
    Credential other_root = test::self_signed({.common_name = "Other Root", .ca = true});
    Credential other_inter = test::issue(other_root, {.common_name = "Other Intermediate", .ca = true, .path_len = 0});
    // A plain certificate without the CA flag, used both as an intermediate and as a root.
    Credential not_ca = test::issue(test::shared_pki().org_root, {.common_name = "Not a CA"});
    // An intermediate under a CA that is not self-signed.
    Credential under_sub = test::issue(no_path_len, {.common_name = "Under Sub", .ca = true, .path_len = 0});
};
// A function-local static, so these certificates are issued once on first use and shared by every
// test in the process.
const Others& others() {
    static const Others o;
    return o;
}

struct RenewalFixture : ::testing::Test {
    RenewalFixture() {
        // A fixed key given in hex; state.dek seals the collector key here and opens it again in
        // expect_renewed, so both must use this same value.
        auto dek = decode_dek("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        EXPECT_TRUE(dek.ok());
        state.dek = *dek;
        // Points the renewal code at the temporary directory where the certs/ files are laid
        // below.
        state.data_dir = dir.path();
        auto sealed = seal_private_key(test::shared_pki().collector.key_pem, state.dek);
        EXPECT_TRUE(sealed.ok());
        test::put_file(dir / "certs/collector.crt", test::shared_pki().collector_chain_pem());
        test::put_file(dir / "certs/collector.key.enc", *sealed);
        test::put_file(dir / "certs/ca.crt", test::shared_pki().org_root.cert_pem);
        // Kept so expect_untouched can compare the sealed key byte for byte with what was written.
        old_key = *sealed;
    }
    // Stages a new key in state.staged_renewal_key and returns its CSR; a second call replaces the
    // staged key. On failure the test is marked failed and an empty CSR is returned.
    std::string renew() {
        auto csr = start_renewal(state);
        EXPECT_TRUE(csr.has_value());
        return csr.value_or("");
    }
    // A leaf signed for this CSR followed by the org intermediate, concatenated as PEM; the root
    // is not appended.
    std::string good_chain(const std::string& csr) const {
        return test::shared_pki().sign_collector_csr(csr) + test::shared_pki().org_intermediate.cert_pem;
    }
    // The seeded state: original chain and sealed key in place, and neither .new staging file
    // present.
    void expect_untouched() const {
        EXPECT_EQ(test::read_text(dir / "certs/collector.crt"), test::shared_pki().collector_chain_pem());
        EXPECT_EQ(test::read_text(dir / "certs/collector.key.enc"), old_key);
        EXPECT_FALSE(std::filesystem::exists(dir / "certs/collector.crt.new"));
        EXPECT_FALSE(std::filesystem::exists(dir / "certs/collector.key.enc.new"));
    }
    // The renewed state: the chain as delivered, the sealed key with permission bits exactly 0600,
    // a key that opens with the DEK and builds TLS configs with the chain against the org root,
    // and no .new files left.
    void expect_renewed(const std::string& chain) const {
        EXPECT_EQ(test::read_text(dir / "certs/collector.crt"), chain);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "certs/collector.key.enc").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto key = open_sealed_private_key(test::read_text(dir / "certs/collector.key.enc"), state.dek);
        ASSERT_TRUE(key.ok());
        EXPECT_TRUE(build_tls_configs(chain, key->view(), test::shared_pki().org_root.cert_pem).ok());
        EXPECT_FALSE(std::filesystem::exists(dir / "certs/collector.crt.new"));
        EXPECT_FALSE(std::filesystem::exists(dir / "certs/collector.key.enc.new"));
    }
    test::TempDir dir;
    CollectorState state;
    std::string old_key;
};

// Each case breaks one rule while the rules checked before it still hold, so the expected message
// shows which check fires first.
TEST_F(RenewalFixture, ChainRulesInOrder) {
    const std::string csr = renew();
    auto leaf = [&](const Credential& issuer, CertOptions o) { return der_of(test::issue_for_csr(issuer, csr, o)); };
    const CertOptions client{.common_name = "c", .usage = CertOptions::Usage::ClientAuth};
    const std::string inter = test::shared_pki().org_intermediate.cert_der, root = test::shared_pki().org_root.cert_der;
    struct Case {
        const char* name;
        std::string leaf, inter, root;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"good", leaf(test::shared_pki().org_intermediate, client), inter, root, ""},
        {"server auth", leaf(test::shared_pki().org_intermediate, {.common_name = "c", .usage = CertOptions::Usage::ServerAuth}),
         inter, root, ""},
        {"leaf unparsable", "junk", inter, root, "Failed to parse leaf certificate"},
        {"intermediate unparsable", leaf(test::shared_pki().org_intermediate, client), "junk", root,
         "Failed to parse intermediate certificate"},
        {"root unparsable", leaf(test::shared_pki().org_intermediate, client), inter, "junk", "Failed to parse root certificate"},
        {"leaf CA",
         leaf(test::shared_pki().org_intermediate, {.common_name = "c", .ca = true, .usage = CertOptions::Usage::ClientAuth}),
         inter, root, "Leaf certificate is marked as a CA"},
        {"no EKU", leaf(test::shared_pki().org_intermediate, {.common_name = "c"}), inter, root,
         "Leaf certificate lacks a serverAuth/clientAuth extended key usage"},
        {"any EKU only", leaf(test::shared_pki().org_intermediate, {.common_name = "c", .usage = CertOptions::Usage::AnyOnly}),
         inter, root, "Leaf certificate lacks a serverAuth/clientAuth extended key usage"},
        {"intermediate not CA", leaf(others().not_ca, client), others().not_ca.cert_der, root,
         "Intermediate certificate is not a CA"},
        {"path length missing", leaf(others().no_path_len, client), others().no_path_len.cert_der, root,
         "Intermediate must carry path length constraint 0"},
        {"path length 1", leaf(others().path_len_1, client), others().path_len_1.cert_der, root,
         "Intermediate must carry path length constraint 0"},
        {"root not CA", leaf(test::shared_pki().org_intermediate, client), inter, others().not_ca.cert_der,
         "Root certificate is not a CA"},
        {"other root", leaf(others().other_inter, client), others().other_inter.cert_der, root,
         "Intermediate is not signed by the root: "},
        {"leaf under another intermediate", leaf(others().other_inter, client), inter, root,
         "Leaf is not signed by the intermediate: "},
        {"root not self-signed", leaf(others().under_sub, client), others().under_sub.cert_der,
         others().no_path_len.cert_der, "Root is not self-signed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status st = check_renewal_chain(c.leaf, c.inter, c.root);
        // An empty expected message means the chain must be accepted; the error is printed if not.
        if (c.message.empty()) {
            EXPECT_TRUE(st) << st.error().compact();
        } else {
            ASSERT_FALSE(st);
            // Compared by prefix, so messages ending in ": " match whatever detail follows, e.g.
            // "Root is not self-signed: " followed by any text.
            EXPECT_EQ(st.error().message().substr(0, c.message.size()), c.message);
        }
    }
}

// Every refused chain must leave the files and the staged key as they were; a good chain with the
// root appended then succeeds, spends the key, and a repeat is refused.
TEST_F(RenewalFixture, RejectionsKeepTheIdentityAndTheKey) {
    const std::string older = renew();
    // The first staged key is discarded, so a chain signed for the older CSR no longer matches and
    // is refused.
    const std::string csr = renew();  // replaces the first key
    auto signed_by = [&](const Credential& inter, CertOptions o, const std::string& for_csr) {
        return test::issue_for_csr(inter, for_csr, o) + inter.cert_pem;
    };
    const CertOptions client{.common_name = "c", .usage = CertOptions::Usage::ClientAuth};
    struct Case {
        const char* name;
        std::string chain;
    };
    const std::vector<Case> cases{
        {"one certificate", test::shared_pki().sign_collector_csr(csr)},
        {"no certificate", "nothing here"},
        {"leaf CA", signed_by(test::shared_pki().org_intermediate,
                              {.common_name = "c", .ca = true, .usage = CertOptions::Usage::ClientAuth}, csr)},
        {"no EKU", signed_by(test::shared_pki().org_intermediate, {.common_name = "c"}, csr)},
        {"any EKU only",
         signed_by(test::shared_pki().org_intermediate, {.common_name = "c", .usage = CertOptions::Usage::AnyOnly}, csr)},
        {"path length missing", signed_by(others().no_path_len, client, csr)},
        {"path length 1", signed_by(others().path_len_1, client, csr)},
        {"other root", signed_by(others().other_inter, client, csr)},
        {"the older CSR", good_chain(older)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(apply_renewed_certificate(state, state, c.chain));
        expect_untouched();
        // A refused delivery restores the staged key so a later delivery can still succeed.
        EXPECT_TRUE(state.staged_renewal_key.lock()->has_value()) << "the key is put back";
    }
    const std::string chain = good_chain(csr) + test::shared_pki().org_root.cert_pem;  // a root carried along is kept
    EXPECT_TRUE(apply_renewed_certificate(state, state, chain));
    expect_renewed(chain);
    EXPECT_FALSE(state.staged_renewal_key.lock()->has_value()) << "the key is spent";
    // The same good chain fails a second time because the staged key was consumed by the first
    // success.
    EXPECT_FALSE(apply_renewed_certificate(state, state, chain)) << "no staged key";
}

// With no renew() call nothing is staged, so even the valid current chain is refused and nothing
// changes.
TEST_F(RenewalFixture, NoStagedKeyIsIgnored) {
    EXPECT_FALSE(apply_renewed_certificate(state, state, test::shared_pki().collector_chain_pem()));
    expect_untouched();
}

// Without ca.crt the delivery fails with nothing moved and the key kept; restoring the file lets
// the same chain succeed, which proves the key was put back.
TEST_F(RenewalFixture, AnUnreadableOrgRootKeepsTheKey) {
    const std::string csr = renew();
    std::filesystem::remove(dir / "certs/ca.crt");
    EXPECT_FALSE(apply_renewed_certificate(state, state, good_chain(csr)));
    expect_untouched();
    test::put_file(dir / "certs/ca.crt", test::shared_pki().org_root.cert_pem);
    EXPECT_TRUE(apply_renewed_certificate(state, state, good_chain(csr)));
}

// A non-empty directory at the key's name makes moving the key fail after the certificate has
// moved; the previous certificate must be restored and no .new file left, while the staged key
// stays spent because validation had passed.
TEST_F(RenewalFixture, AKeyThatCannotMovePutsThePreviousCertificateBack) {
    const std::string csr = renew();
    std::filesystem::remove(dir / "certs/collector.key.enc");
    test::put_file(dir / "certs/collector.key.enc/in-the-way", "x");  // a directory in the way
    EXPECT_FALSE(apply_renewed_certificate(state, state, good_chain(csr)));
    EXPECT_EQ(test::read_text(dir / "certs/collector.crt"), test::shared_pki().collector_chain_pem());
    EXPECT_FALSE(std::filesystem::exists(dir / "certs/collector.crt.new"));
    EXPECT_FALSE(std::filesystem::exists(dir / "certs/collector.key.enc.new"));
    EXPECT_FALSE(state.staged_renewal_key.lock()->has_value()) << "spent once validated";
}

TEST_F(RenewalFixture, ABundleTheNewChainDoesNotFitMovesNothing) {
    const std::string csr = renew();
    // Validation uses the first certificate of ca.crt; the final check needs
    // the whole bundle to build, which a damaged later section prevents.
    test::put_file(dir / "certs/ca.crt", test::shared_pki().org_root.cert_pem + "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n");
    // The chain validates against the first certificate, but the full bundle fails to build, so
    // nothing may move.
    EXPECT_FALSE(apply_renewed_certificate(state, state, good_chain(csr)));
    expect_untouched();
}

// A delivered chain, a staged key or a stored org root that holds no usable
// credential (empty, blank, not PEM, a section that decodes to nothing) is
// refused: nothing moves and the staged key is kept for a later delivery.
TEST_F(RenewalFixture, DamagedCredentialsAreRefused) {
    // Four kinds of unusable text, each applied in turn to the chain, the staged key and ca.crt:
    // twelve cases in all.
    const std::pair<const char*, std::string> damages[] = {
        {"empty", ""},
        {"whitespace only", " \n\t\n"},
        {"garbage", "this is not PEM at all\n"},
        {"a section that decodes to nothing", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"},
    };
    enum class Part { Chain, Key, OrgRoot };
    struct Case {
        std::string name;
        Part part;
        std::string text;
    };
    std::vector<Case> cases;
    for (const auto& [damage, text] : damages) {
        cases.push_back({std::string("delivered chain ") + damage, Part::Chain, text});
        cases.push_back({std::string("staged key ") + damage, Part::Key, text});
        cases.push_back({std::string("stored ca.crt ") + damage, Part::OrgRoot, text});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restored every iteration because an earlier org-root case leaves ca.crt damaged.
        test::put_file(dir / "certs/ca.crt", test::shared_pki().org_root.cert_pem);
        // A fresh renew() per case stages a key matching the chain; the Key case then overwrites
        // that staged key after the chain was signed.
        std::string chain = good_chain(renew());
        if (c.part == Part::Chain) chain = c.text;
        if (c.part == Part::Key) *state.staged_renewal_key.lock() = SecretString(std::string_view(c.text));
        if (c.part == Part::OrgRoot) test::put_file(dir / "certs/ca.crt", c.text);
        EXPECT_FALSE(apply_renewed_certificate(state, state, chain));
        expect_untouched();
        EXPECT_TRUE(state.staged_renewal_key.lock()->has_value()) << "the key is put back";
    }
}

}  // namespace
}  // namespace qx::collector

#include "core/keys/csr.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/keys/pem.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/identity_fixture.hpp"

namespace qx {
namespace {

struct Free {
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};

std::unique_ptr<X509_REQ, Free> read_csr(const std::string& pem) {
    std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return std::unique_ptr<X509_REQ, Free>(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
}

// The one section of a PEM text.
pem::Section only_section(std::string_view text) {
    pem::Reader reader(text);
    auto first = reader.next();
    EXPECT_TRUE(first.ok() && *first);
    auto second = reader.next();
    EXPECT_TRUE(second.ok() && !*second);
    return std::move(**first);
}

std::string public_key_der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

TEST(KeyAndCsr, Encodings) {
    for (std::string cn : {"collector-7", "unknown", "Gästehaus-Ålesund-коллектор"}) {
        auto made = generate_key_and_csr(cn);
        ASSERT_TRUE(made.ok()) << made.error().compact();

        // PEM form: 64-character lines, each ending in a line feed.
        for (std::string_view text : {std::string_view(made->csr_pem), made->key_pem.view()}) {
            ASSERT_TRUE(text.ends_with("-----\n"));
            size_t at = 0;
            while (at < text.size()) {
                size_t nl = text.find('\n', at);
                ASSERT_NE(nl, std::string_view::npos);
                EXPECT_LE(nl - at, 64u);
                at = nl + 1;
            }
        }
        EXPECT_TRUE(made->csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
        EXPECT_TRUE(made->key_pem.view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
        EXPECT_TRUE(made->key_pem.view().ends_with("-----END PRIVATE KEY-----\n"));

        // The key: PKCS#8 of 138 bytes, P-256.
        pem::Section key_section = only_section(made->key_pem.view());
        EXPECT_EQ(key_section.label, "PRIVATE KEY");
        ASSERT_EQ(key_section.der.size(), 138u);
        const auto* p = reinterpret_cast<const unsigned char*>(key_section.der.data());
        std::unique_ptr<EVP_PKEY, Free> key(d2i_AutoPrivateKey(nullptr, &p, 138));
        ASSERT_TRUE(key);
        char group[32] = {};
        size_t group_len = 0;
        ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &group_len), 1);
        EXPECT_STREQ(group, "prime256v1");

        // The request: version 0, signed by the key, CN then O as UTF8String, no attributes.
        auto req = read_csr(made->csr_pem);
        ASSERT_TRUE(req);
        EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
        EVP_PKEY* req_key = X509_REQ_get0_pubkey(req.get());
        ASSERT_TRUE(req_key);
        EXPECT_EQ(X509_REQ_verify(req.get(), req_key), 1);
        EXPECT_EQ(public_key_der(req_key), public_key_der(key.get()));
        EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
        X509_NAME* subject = X509_REQ_get_subject_name(req.get());
        ASSERT_EQ(X509_NAME_entry_count(subject), 2);
        const std::pair<int, std::string> want[] = {{NID_commonName, cn},
                                                    {NID_organizationName, "Quarvel Telemetry Fleet Collector"}};
        for (int i = 0; i < 2; ++i) {
            X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
            EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), want[i].first);
            ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
            EXPECT_EQ(ASN1_STRING_type(s), V_ASN1_UTF8STRING);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                  static_cast<size_t>(ASN1_STRING_length(s))),
                      want[i].second);
        }
    }
}

TEST(KeyAndCsr, EveryCallIsFresh) {
    auto a = generate_key_and_csr("same");
    auto b = generate_key_and_csr("same");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->key_pem.view(), b->key_pem.view());
    EXPECT_NE(a->csr_pem, b->csr_pem);
}

TEST(KeyAndCsr, PemLayout) {
    EXPECT_EQ(pem_encode("X", "").view(), "-----BEGIN X-----\n-----END X-----\n");
    EXPECT_EQ(pem_encode("X", "ab").view(), "-----BEGIN X-----\nYWI=\n-----END X-----\n");
    const std::string line(48, 'z');
    const std::string b64(64, 'e');  // 'zzz' is "enp6"
    SecretString two = pem_encode("X", line + line + "z");
    EXPECT_EQ(std::count(two.view().begin(), two.view().end(), '\n'), 5);
    EXPECT_TRUE(two.view().find("\neg==\n") != std::string_view::npos);
}

// The standard tools read both documents the same way.
TEST(KeyAndCsr, OpensslCli) {
    auto openssl = test::find_program("openssl");
    if (!openssl) GTEST_SKIP() << "openssl is not installed (package openssl)";
    auto made = generate_key_and_csr("cli-check");
    ASSERT_TRUE(made.ok());
    test::TempDir dir;
    test::put_file(dir / "req.pem", made->csr_pem);
    auto verify = test::run_process(*openssl, {.args = {"req", "-in", (dir / "req.pem").string(), "-verify",
                                                         "-noout", "-subject", "-nameopt", "RFC2253"}});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_NE((verify.out + verify.err).find("verify OK"), std::string::npos) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("O=Quarvel Telemetry Fleet Collector,CN=cli-check"), std::string::npos) << verify.out;

    auto parsed = test::run_process(*openssl, {.args = {"asn1parse", "-in", (dir / "req.pem").string()}});
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
    EXPECT_NE(parsed.out.find("UTF8STRING        :cli-check"), std::string::npos) << parsed.out;
    EXPECT_NE(parsed.out.find("UTF8STRING        :Quarvel Telemetry Fleet Collector"), std::string::npos);
    EXPECT_NE(parsed.out.find("cont [ 0 ]"), std::string::npos) << parsed.out;  // the empty attribute set
    EXPECT_NE(parsed.out.find("ecdsa-with-SHA256"), std::string::npos);
}

}  // namespace
}  // namespace qx

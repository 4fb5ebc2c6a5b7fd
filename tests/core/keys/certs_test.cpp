#include "core/keys/certs.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx {
namespace {

using test::CertOptions;
using test::Credential;

std::string base64_der_section(std::string_view label, std::string_view der) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio(b, std::string(label).c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

// A section that the PEM reader cannot decode.
const std::string kBrokenSection = "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";

// The key in its algorithm's own PEM form ("EC PRIVATE KEY", "RSA PRIVATE KEY").
std::string traditional_key_pem(const std::string& pkcs8_pem) {
    BIO* in = BIO_new_mem_buf(pkcs8_pem.data(), static_cast<int>(pkcs8_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    std::string out;
    if (ctx && OSSL_ENCODER_to_data(ctx, &data, &len) == 1) out.assign(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(Certs, HexLower) {
    const uint8_t bytes[] = {0x00, 0x0a, 0xff};
    EXPECT_EQ(hex_lower(std::span<const uint8_t>(bytes)), "000aff");
    EXPECT_EQ(hex_lower(std::string_view()), "");
}

// Facts and fingerprints of certificates made by the test PKI, cross-checked
// with the openssl command's own reading of the same files.
TEST(Certs, FactsMatchTheOpensslCommand) {
    test::TempDir dir;
    const std::vector<CertOptions> all_opts = {
        {.common_name = "a", .not_before = 1577836800, .not_after = 1893456000, .serial = {0x8f, 0x01}},  // 2020-2030
        {.common_name = "b", .not_after = 4102444800, .serial = {0x0a, 0x01}},       // 2100: GeneralizedTime
        {.common_name = "c", .not_after = 2524607999, .serial = {0x00}},             // 2049-12-31T23:59:59
        {.common_name = "d", .not_after = 2524608000, .serial = {0x00, 0x00, 0x7f}}, // 2050-01-01
        {.common_name = "e"},                                                       // random 16-byte serial
        {.common_name = "f", .key = test::KeyKind::P384},
    };
    int i = 0;
    for (const CertOptions& opts : all_opts) {
        const Credential cred = test::self_signed(opts);
        const auto path = dir / ("c" + std::to_string(i++) + ".pem");
        std::ofstream(path) << cred.cert_pem;

        auto facts = cert_facts_from_pem(cred.cert_pem);
        ASSERT_TRUE(facts.ok()) << facts.error().compact();
        const std::string out = test::command_output({"openssl", "x509", "-noout", "-serial", "-startdate", "-enddate",
                                                      "-fingerprint", "-sha256", "-in", path.string()})
                                    .value_or("");
        // serial=8F01 / notAfter=Jan  1 00:00:00 2030 GMT / sha256 Fingerprint=AB:CD:...
        auto value = [&](std::string_view key) {
            auto at = out.find(key);
            EXPECT_NE(at, std::string::npos) << out;
            at += key.size();
            return out.substr(at, out.find('\n', at) - at);
        };
        std::string serial = lower(value("serial="));
        if (serial == "00") serial = "0";
        EXPECT_EQ(facts->serial_hex, serial) << opts.common_name;

        struct tm tm {};
        ASSERT_NE(::strptime(value("notAfter=").c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr);
        EXPECT_EQ(facts->not_after, static_cast<int64_t>(timegm(&tm))) << opts.common_name;
        if (opts.not_after) EXPECT_EQ(facts->not_after, *opts.not_after);
        ASSERT_NE(::strptime(value("notBefore=").c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr);
        EXPECT_EQ(facts->not_before, static_cast<int64_t>(timegm(&tm))) << opts.common_name;
        if (opts.not_before) EXPECT_EQ(facts->not_before, *opts.not_before);

        std::string fp = lower(value("Fingerprint="));
        std::erase(fp, ':');
        EXPECT_EQ(pem_cert_fingerprints(cred.cert_pem), std::vector<std::string>{fp});
        EXPECT_EQ(cred.fingerprint(), fp);
    }
    // The serials the format calls out, independently of the openssl command.
    EXPECT_EQ(cert_facts_from_pem(test::self_signed({.common_name = "s", .serial = {0x8f, 0x01}}).cert_pem)
                  ->serial_hex,
              "8f01");
    EXPECT_EQ(cert_facts_from_pem(test::self_signed({.common_name = "s", .serial = {0x0a, 0x01}}).cert_pem)
                  ->serial_hex,
              "0a01");
    EXPECT_EQ(cert_facts_from_pem(test::self_signed({.common_name = "s", .serial = {0}}).cert_pem)->serial_hex,
              "0");
}

TEST(Certs, FactsOfTheFirstCertificate) {
    const Credential a = test::self_signed({.common_name = "a", .serial = {0x11}});
    const Credential b = test::self_signed({.common_name = "b", .serial = {0x22}});
    struct Case {
        std::string pem;
        std::string serial;                // expected, or
        std::vector<std::string> error;    // the expected chain's outer message(s)
    };
    const Case cases[] = {
        {a.key_pem + b.cert_pem + a.cert_pem, "22", {}},  // a key first: passed over
        {"junk before\n" + a.cert_pem + "junk after", "11", {}},
        {"", "", {"No valid certificate found in PEM"}},
        {a.key_pem, "", {"No valid certificate found in PEM"}},
        {kBrokenSection + a.cert_pem, "", {"No valid certificate found in PEM"}},
        {base64_der_section("CERTIFICATE", "not a certificate"), "", {"Failed to parse certificate DER"}},
    };
    for (const Case& c : cases) {
        auto facts = cert_facts_from_pem(c.pem);
        if (c.error.empty()) {
            ASSERT_TRUE(facts.ok()) << facts.error().compact();
            EXPECT_EQ(facts->serial_hex, c.serial);
        } else {
            ASSERT_FALSE(facts.ok()) << c.pem;
            EXPECT_EQ(facts.error().message(), c.error[0]);
        }
    }
    // The cause is kept under the message.
    EXPECT_GT(cert_facts_from_pem(base64_der_section("CERTIFICATE", "x")).error().chain().size(), 1u);
}

TEST(Certs, ScanningSemantics) {
    test::TestPki pki;
    const std::string chain = pki.collector_chain_pem();
    const std::vector<std::string> fps = {pki.collector.fingerprint(), pki.org_intermediate.fingerprint()};

    // Fingerprints: in file order; other sections and undecodable ones skipped.
    EXPECT_EQ(pem_cert_fingerprints(chain), fps);
    EXPECT_EQ(pem_cert_fingerprints(pki.collector.cert_pem + pki.collector.key_pem + kBrokenSection +
                                    pki.org_intermediate.cert_pem),
              fps);
    EXPECT_TRUE(pem_cert_fingerprints(pki.collector.key_pem).empty());
    EXPECT_TRUE(pem_cert_fingerprints("").empty());
    EXPECT_TRUE(pem_cert_fingerprints(kBrokenSection).empty());

    // Certificates: the DER of each, in order; an undecodable section fails.
    auto ders = certs_from_pem(pki.collector.key_pem + chain);
    ASSERT_TRUE(ders.ok());
    EXPECT_EQ(*ders, (std::vector<std::string>{pki.collector.cert_der, pki.org_intermediate.cert_der}));
    struct Case {
        std::string pem;
        std::string error;
    };
    const Case failures[] = {
        {pki.collector.cert_pem + kBrokenSection, "Failed to parse certificates from PEM"},
        {pki.collector.key_pem, "No certificates found in PEM"},
        {"", "No certificates found in PEM"},
        {"not PEM at all", "No certificates found in PEM"},
    };
    for (const Case& c : failures) {
        auto r = certs_from_pem(c.pem);
        ASSERT_FALSE(r.ok()) << c.pem;
        EXPECT_EQ(r.error().message(), c.error);
    }
}

// Runs a handshake between `server` and a client presenting `client_chain`
// and `client_key` (none when empty) over memory pipes. The server's error
// text, or "" on success; `alpn` gets the negotiated protocol.
std::string handshake(const TlsServerConfig& server, const std::string& client_chain,
                      const std::string& client_key, const std::string& client_ca, std::string* alpn = nullptr) {
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    if (!client_chain.empty()) {
        BIO* b = BIO_new_mem_buf(client_chain.data(), static_cast<int>(client_chain.size()));
        X509* leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(cctx, leaf);
        while (X509* extra = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) SSL_CTX_add0_chain_cert(cctx, extra);
        X509_free(leaf);
        BIO_free(b);
        BIO* k = BIO_new_mem_buf(client_key.data(), static_cast<int>(client_key.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
        SSL_CTX_use_PrivateKey(cctx, key);
        EVP_PKEY_free(key);
        BIO_free(k);
    }
    BIO* cb = BIO_new_mem_buf(client_ca.data(), static_cast<int>(client_ca.size()));
    while (X509* ca = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), ca);
        X509_free(ca);
    }
    BIO_free(cb);
    ERR_clear_error();
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
    static const unsigned char protos[] = "\x08http/1.1\x02h2";
    SSL_CTX_set_alpn_protos(cctx, protos, sizeof protos - 1);

    SSL* s = SSL_new(server.native());
    SSL* c = SSL_new(cctx);
    SSL_set1_host(c, "localhost");
    BIO *s_io = nullptr, *c_io = nullptr;
    BIO_new_bio_pair(&s_io, 0, &c_io, 0);
    SSL_set_bio(s, s_io, s_io);
    SSL_set_bio(c, c_io, c_io);
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    int sr = -1, cr = -1;
    for (int i = 0; i < 50 && (sr != 1 || cr != 1); ++i) {
        if (cr != 1) cr = SSL_do_handshake(c);
        if (sr != 1) sr = SSL_do_handshake(s);
        if (sr <= 0 && SSL_get_error(s, sr) == SSL_ERROR_SSL) break;
        if (cr <= 0 && SSL_get_error(c, cr) == SSL_ERROR_SSL) break;
    }
    // TLS 1.3: the server sees the client's certificate after the client
    // is done; one more read drives it.
    if (sr == 1 && cr == 1) {
        char buf[1];
        SSL_write(c, "x", 1);
        SSL_read(s, buf, 1);
    }
    std::string err;
    if (sr != 1 || cr != 1) {
        char buf[256] = "handshake did not finish";
        if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
        err = buf;
    }
    if (alpn) {
        const unsigned char* p = nullptr;
        unsigned int n = 0;
        SSL_get0_alpn_selected(s, &p, &n);
        alpn->assign(reinterpret_cast<const char*>(p), n);
    }
    ERR_clear_error();
    SSL_free(s);
    SSL_free(c);
    SSL_CTX_free(cctx);
    return err;
}

TEST(Certs, TlsConfigWorksForMutualTls) {
    test::TestPki pki;
    // A server with the transport identity that requires clients under the
    // organisation's CA: the configuration really works for a handshake.
    auto config = build_tls_configs(pki.server_chain_pem(), pki.server.key_pem, pki.org_root.cert_pem);
    ASSERT_TRUE(config.ok()) << config.error().compact();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(config->native()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(config->native()), TLS1_3_VERSION);

    std::string alpn;
    EXPECT_EQ(handshake(*config, pki.collector_chain_pem(), pki.collector.key_pem, pki.transport_root.cert_pem,
                        &alpn),
              "");
    EXPECT_EQ(alpn, "h2");
    // Anonymous clients and clients of another CA are refused.
    EXPECT_NE(handshake(*config, "", "", pki.transport_root.cert_pem), "");
    EXPECT_NE(handshake(*config, pki.server_chain_pem(), pki.server.key_pem, pki.transport_root.cert_pem), "");
}

// The test PKI's variants are what later tests rely on them to be, as a
// client checking the loopback server sees them.
TEST(Certs, TestPkiServerVariants) {
    test::TestPki pki;
    struct Case {
        const char* name;
        std::string chain;
        const Credential* leaf;
        bool accepted;
    };
    const Case cases[] = {
        {"server", pki.server_chain_pem(), &pki.server, true},
        {"expired", pki.server_chain_pem(pki.expired_server), &pki.expired_server, false},
        {"wrong name", pki.server_chain_pem(pki.wrong_name_server), &pki.wrong_name_server, false},
        // Only a deny list refuses this one: its chain itself is sound.
        {"revoked intermediate", pki.revoked_server_chain_pem(), &pki.revoked_server, true},
    };
    for (const Case& c : cases) {
        auto config = build_tls_configs(c.chain, c.leaf->key_pem, pki.org_root.cert_pem);
        ASSERT_TRUE(config.ok()) << c.name;
        std::string err = handshake(*config, pki.collector_chain_pem(), pki.collector.key_pem,
                                    pki.transport_root.cert_pem);
        EXPECT_EQ(err.empty(), c.accepted) << c.name << ": " << err;
    }
    EXPECT_EQ(pem_cert_fingerprints(pki.revoked_server_chain_pem())[1], pki.revoked_intermediate.fingerprint());
}

TEST(Certs, TestPkiSignsCollectorRequests) {
    test::TestPki pki;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509_REQ* req = X509_REQ_new();
    X509_REQ_set_pubkey(req, key);
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("host"), -1, -1, 0);
    X509_REQ_sign(req, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(b, req);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    const std::string csr(data, static_cast<size_t>(len));
    BIO_free(b);
    BIO* k = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    len = BIO_get_mem_data(k, &data);
    const std::string key_pem(data, static_cast<size_t>(len));
    BIO_free(k);
    X509_REQ_free(req);
    EVP_PKEY_free(key);

    const std::string cert = pki.sign_collector_csr(csr, "host");
    ASSERT_TRUE(cert_facts_from_pem(cert).ok());
    // The certificate is for the request's key, and works as a client
    // identity under the organisation's CA.
    auto config = build_tls_configs(pki.server_chain_pem(), pki.server.key_pem, pki.org_root.cert_pem);
    ASSERT_TRUE(config.ok());
    EXPECT_TRUE(build_tls_configs(cert + pki.org_intermediate.cert_pem, key_pem, pki.org_root.cert_pem).ok());
    EXPECT_EQ(handshake(*config, cert + pki.org_intermediate.cert_pem, key_pem, pki.transport_root.cert_pem), "");
}

TEST(Certs, TlsConfigKeyForms) {
    // The three private-key labels are taken, whatever comes before them.
    const Credential ec = test::self_signed({.common_name = "ec"});
    const Credential rsa = test::self_signed({.common_name = "rsa", .key = test::KeyKind::Rsa2048});
    const std::string ca = ec.cert_pem;
    const std::pair<const Credential*, std::string> keys[] = {
        {&ec, ec.key_pem},                                         // PRIVATE KEY
        {&ec, traditional_key_pem(ec.key_pem)},                    // EC PRIVATE KEY
        {&rsa, traditional_key_pem(rsa.key_pem)},                  // RSA PRIVATE KEY
        {&rsa, rsa.cert_pem + "text\n" + rsa.key_pem},             // a certificate first
    };
    EXPECT_NE(keys[1].second.find("BEGIN EC PRIVATE KEY"), std::string::npos);
    EXPECT_NE(keys[2].second.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    for (const auto& [cred, key] : keys) {
        auto config = build_tls_configs(cred->cert_pem, key, ca);
        EXPECT_TRUE(config.ok()) << config.error().compact() << "\n" << key;
    }
}

TEST(Certs, TlsConfigRefusals) {
    test::TestPki pki;
    const std::string chain = pki.collector_chain_pem();
    const std::string key = pki.collector.key_pem;
    const std::string ca = pki.org_root.cert_pem;
    struct Case {
        const char* name;
        std::string chain, key, ca;
        std::string error;
    };
    const Case cases[] = {
        {"chain empty", "", key, ca, "No certificates found in PEM"},
        {"chain broken", chain + kBrokenSection, key, ca, "Failed to parse certificates from PEM"},
        {"no key", chain, chain, ca, "Failed to parse a private key from PEM"},
        {"key section broken", chain, "-----BEGIN PRIVATE KEY-----\n@@\n-----END PRIVATE KEY-----\n", ca,
         "Failed to parse a private key from PEM"},
        {"CA not PEM", chain, key, "garbage", "No certificates found in PEM"},
        {"CA broken", chain, key, ca + kBrokenSection, "Failed to parse certificates from PEM"},
        {"CA not a certificate", chain, key, base64_der_section("CERTIFICATE", "nope"),
         "Failed to add CA certificate to root store"},
        {"key of another certificate", chain, pki.server.key_pem, ca, "Failed to build server TLS config"},
        {"key not parsable", chain, base64_der_section("PRIVATE KEY", "nope"), ca,
         "Failed to build server TLS config"},
        {"chain certificate not parsable", base64_der_section("CERTIFICATE", "nope"), key, ca,
         "Failed to build server TLS config"},
    };
    for (const Case& c : cases) {
        auto config = build_tls_configs(c.chain, c.key, c.ca);
        ASSERT_FALSE(config.ok()) << c.name;
        EXPECT_EQ(config.error().message(), c.error) << c.name;
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": OpenSSL's error queue is left clean";
    }
}

// A certificate's DER with bytes after it is no certificate, whichever reader
// meets it; the reason says so and the error queue is left clean.
TEST(Certs, BytesAfterACertificateAreRefusedByEveryReader) {
    test::TestPki pki;
    const std::string trailing = base64_der_section("CERTIFICATE", pki.collector.cert_der + "\x05\x00");
    const std::string chain = pki.collector_chain_pem();
    const std::string key = pki.collector.key_pem;
    const std::string ca = pki.org_root.cert_pem;
    // The error of a failed result; none when it succeeded.
    const auto error_of = [](auto result) -> std::optional<Error> {
        if (result.ok()) return std::nullopt;
        return std::move(result).error();
    };
    struct Case {
        const char* name;
        std::optional<Error> error;
        std::string message;
    };
    const Case cases[] = {
        {"facts", error_of(cert_facts_from_pem(trailing)), "Failed to parse certificate DER"},
        {"certificate check", error_of(check_certs_pem(trailing)), "Failed to parse certificate DER"},
        {"certificate and key", error_of(check_cert_matches_key(trailing, key)), "Failed to parse certificate DER"},
        {"TLS chain", error_of(build_tls_configs(trailing, key, ca)), "Failed to build server TLS config"},
        {"TLS anchors", error_of(build_tls_configs(chain, key, trailing)),
         "Failed to add CA certificate to root store"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.error.has_value()) << c.name;
        EXPECT_EQ(c.error->message(), c.message) << c.name;
        EXPECT_NE(c.error->compact().find("too long"), std::string::npos) << c.error->compact();
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
    }
}

// The checks a credential file passes before a TLS library is given it:
// usable certificates, a usable private key in any of its three forms.
TEST(Certs, CredentialChecks) {
    const auto& pki = test::shared_pki();
    const std::string chain = pki.collector_chain_pem();
    const std::string key = pki.collector.key_pem;
    const Credential rsa = test::self_signed({.common_name = "rsa", .key = test::KeyKind::Rsa2048});
    struct Case {
        const char* name;
        std::string text;
        std::string cert_error;  // empty: accepted
        std::string key_error;
    };
    const std::string no_cert = "No certificates found in PEM";
    const std::string no_key = "Failed to parse a private key from PEM";
    const Case cases[] = {
        {"empty", "", no_cert, no_key},
        {"whitespace only", " \n\t\n", no_cert, no_key},
        {"garbage", "garbage", no_cert, no_key},
        {"a chain", chain, "", no_key},
        {"a key", key, no_cert, ""},
        {"a traditional EC key", traditional_key_pem(key), no_cert, ""},
        {"a traditional RSA key", traditional_key_pem(rsa.key_pem), no_cert, ""},
        {"a chain and its key", chain + key, "", ""},
        {"a broken section before the rest", kBrokenSection + chain + key, "Failed to parse certificates from PEM",
         no_key},
        {"sections that decode to nothing",
         base64_der_section("CERTIFICATE", "nope") + base64_der_section("PRIVATE KEY", "nope"),
         "Failed to parse certificate DER", no_key},
        {"a good certificate, then one that decodes to nothing", chain + base64_der_section("CERTIFICATE", "nope"),
         "Failed to parse certificate DER", no_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status cert = check_certs_pem(c.text);
        if (c.cert_error.empty())
            EXPECT_TRUE(cert) << cert.error().compact();
        else
            EXPECT_EQ(cert ? std::string("accepted") : cert.error().message(), c.cert_error);
        Status k = check_private_key_pem(c.text);
        if (c.key_error.empty())
            EXPECT_TRUE(k) << k.error().compact();
        else
            EXPECT_EQ(k ? std::string("accepted") : k.error().message(), c.key_error);
        EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's error queue is left clean";
    }
}

// Whether a certificate is the one of a private key: the leaf of a chain
// against its own key in any of its forms matches; a certificate of another
// key, of the same algorithm or not, does not; texts without a usable
// certificate or key are their own errors.
TEST(Certs, CertificateMatchesKey) {
    const auto& pki = test::shared_pki();
    const std::string chain = pki.collector_chain_pem();
    const std::string key = pki.collector.key_pem;
    const std::string mismatch = "the certificate's public key does not match the private key";
    // Same issuer, same algorithm (P-256), another key: what a mixed-up collector.crt holds.
    const Credential sibling = test::issue(
        pki.org_intermediate, {.common_name = "collector", .usage = CertOptions::Usage::ClientAuth});
    const Credential rsa = test::self_signed({.common_name = "rsa", .key = test::KeyKind::Rsa2048});
    struct Case {
        const char* name;
        std::string cert, key;
        std::string error;  // empty: a match
    };
    const Case cases[] = {
        {"the leaf of a chain and its key", chain, key, ""},
        {"the leaf alone", pki.collector.cert_pem, key, ""},
        {"the key in its traditional form", chain, traditional_key_pem(key), ""},
        {"an RSA certificate and its key", rsa.cert_pem, traditional_key_pem(rsa.key_pem), ""},
        {"a certificate of another P-256 key", sibling.cert_pem + pki.org_intermediate.cert_pem, key, mismatch},
        {"a certificate of a P-384 key", pki.server.cert_pem, key, mismatch},
        {"an RSA certificate and an EC key", rsa.cert_pem, key, mismatch},
        {"the chain's intermediate first", pki.org_intermediate.cert_pem + pki.collector.cert_pem, key, mismatch},
        {"no certificate", key, key, "No certificates found in PEM"},
        {"a certificate that decodes to nothing", base64_der_section("CERTIFICATE", "nope"), key,
         "Failed to parse certificate DER"},
        {"no key", chain, chain, "Failed to parse a private key from PEM"},
        {"a key that decodes to nothing", chain, base64_der_section("PRIVATE KEY", "nope"),
         "Failed to parse a private key from PEM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status st = check_cert_matches_key(c.cert, c.key);
        if (c.error.empty())
            EXPECT_TRUE(st) << st.error().compact();
        else
            EXPECT_EQ(st ? std::string("a match") : st.error().message(), c.error);
        EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL's error queue is left clean";
    }
}

}  // namespace
}  // namespace qx

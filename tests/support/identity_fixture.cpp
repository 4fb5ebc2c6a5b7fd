/*
 * Builds an enrolled collector's data directory from the shared test PKI. The fixed DEK is
 * decoded, the collector's private key is sealed under it, and the hex DEK, certificate chain,
 * sealed key and both roots are written into data_dir. enrolled_state writes those files and fills
 * an in-process CollectorState with the same DEK. loopback_daemon_env gives a daemon the matching
 * directory.
 */
#include "tests/support/identity_fixture.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "collector/state/state.hpp"
#include "core/keys/dek.hpp"
#include "core/keys/sealed_key.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::test {


const TestPki& fixture_pki() { return shared_pki(); }

void write_identity_fixture(const std::filesystem::path& data_dir) {
    const TestPki& pki = fixture_pki();
    auto dek = decode_dek(kFixtureDekHex);
    // ASSERT_TRUE in a void function returns only from this function. A failure stops the writing,
    // and the calling test goes on with a partial directory.
    ASSERT_TRUE(dek.ok());
    auto sealed = seal_private_key(pki.collector.key_pem, *dek);
    ASSERT_TRUE(sealed.ok());
    put_file(data_dir / "dek.key", kFixtureDekHex);
    put_file(data_dir / "certs/collector.crt", pki.collector_chain_pem());
    put_file(data_dir / "certs/collector.key.enc", *sealed);
    put_file(data_dir / "certs/ca.crt", pki.org_root.cert_pem);
    put_file(data_dir / "certs/transport-root.crt", pki.transport_root.cert_pem);
}

std::shared_ptr<collector::CollectorState> enrolled_state(const std::filesystem::path& data_dir) {
    write_identity_fixture(data_dir);
    auto state = std::make_shared<collector::CollectorState>();
    auto dek = decode_dek(kFixtureDekHex);
    // EXPECT rather than ASSERT, since ASSERT needs a void function and this one returns a value.
    // On failure the state keeps its default DEK.
    EXPECT_TRUE(dek.ok());
    if (dek.ok()) state->dek = *dek;
    state->data_dir = data_dir;
    state->collector_id = "collector-1";
    return state;
}

std::map<std::string, std::string> loopback_daemon_env(const std::filesystem::path& data_dir) {
    return {
        {"QX_DATA_DIR", data_dir.string()},
        {"QX_SOURCES", "host"},
        {"QX_SETUP_PAGE", "0"},
        {"QX_LOCAL_STATUS", "0"},
        {"QX_STARLINK_ADDR", "http://127.0.0.1:1"},
        {"QX_ROUTER_ADDR", "http://127.0.0.1:1"},
        {"QX_PING_TARGETS", "only:127.0.0.1"},
        {"QX_STREAM_URL", "https://127.0.0.1:1"},
        {"QX_LOG_FORMAT", "json"},
    };
}

}  // namespace qx::test

#include "tests/support/identity_fixture.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/dek.hpp"
#include "core/sealed_key.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::test {

void put_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void write_identity_fixture(const std::filesystem::path& data_dir) {
    static const TestPki pki;
    auto dek = decode_dek(kFixtureDekHex);
    ASSERT_TRUE(dek.ok());
    auto sealed = seal_private_key(pki.collector.key_pem, *dek);
    ASSERT_TRUE(sealed.ok());
    put_file(data_dir / "dek.key", kFixtureDekHex);
    put_file(data_dir / "certs/collector.crt", pki.collector_chain_pem());
    put_file(data_dir / "certs/collector.key.enc", *sealed);
    put_file(data_dir / "certs/ca.crt", pki.org_root.cert_pem);
    put_file(data_dir / "certs/transport-root.crt", pki.transport_root.cert_pem);
}

}  // namespace qx::test

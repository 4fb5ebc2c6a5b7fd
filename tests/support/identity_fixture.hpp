// The files of an enrolled collector for tests that run the daemon: the
// identity issued by the test PKI, its private key sealed under a fixed DEK
// kept in dek.key.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace qx::collector {
struct CollectorState;
}

namespace qx::test {

inline constexpr std::string_view kFixtureDekHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class TestPki;

// The PKI the fixture's identity comes from (a fleet server for these
// collectors presents its server chain).
const TestPki& fixture_pki();


// dek.key, certs/collector.crt, certs/collector.key.enc, certs/ca.crt and
// certs/transport-root.crt in `data_dir` (no enrolled.json).
void write_identity_fixture(const std::filesystem::path& data_dir);

// An in-process collector over `data_dir` holding the fixture identity:
// the files above written, the fixed DEK set, collector id "collector-1".
std::shared_ptr<collector::CollectorState> enrolled_state(const std::filesystem::path& data_dir);

// The environment of a daemon under test: the given data directory, the host
// source, the local pages off and every peer address on a closed loopback
// port, JSON logs.
std::map<std::string, std::string> loopback_daemon_env(const std::filesystem::path& data_dir);

}  // namespace qx::test

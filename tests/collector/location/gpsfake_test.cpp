// The gpsd reader against a real gpsd, run by gpsfake on a loopback port and
// fed from a recorded NMEA log.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "collector/location/location_reader.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_peer.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace qx::collector {
namespace {

using namespace std::chrono_literals;

TEST(GpsdReaderWithGpsfake, ThePositionLandsInTheSlot) {
    if (!std::filesystem::exists("/usr/bin/gpsfake") || !std::filesystem::exists("/usr/sbin/gpsd"))
        GTEST_SKIP() << "gpsfake or gpsd is not installed (Debian packages gpsd-clients and gpsd)";
    const uint16_t port = test::free_tcp_port();
    test::TempDir dir;
    test::SpawnOptions o;
    // The arguments put gpsd on the free port and replay the recorded NMEA log.
    o.args = {"-q", "-c", "0.1", "-P", std::to_string(port),
              std::string(QX_SOURCE_DIR) + "/tests/collector/location/data/gpsfake.nmea"};
    // A minimal PATH, with the temporary directory as both TMPDIR and HOME, so gpsfake's files
    // stay in the test's directory.
    o.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"TMPDIR", dir.path().string()}, {"HOME", dir.path().string()}};
    o.cwd = dir.path();
    test::Subprocess gpsfake("/usr/bin/gpsfake", o);

    auto slot = std::make_shared<ExternalFixSlot>();
    Guarded<std::optional<GpsReaderHandle>> cell;
    GpsReaderOptions quick;
    // The reader may try to connect before gpsd listens; a short retry delay lets it connect soon
    // after.
    quick.retry_delay = 200ms;  // gpsd may not listen yet
    replace_gps_reader(cell, location::Gpsd{"127.0.0.1", port}, slot, quick);
    const bool got = test::eventually(
        [&] {
            std::lock_guard g(slot->mu);
            return slot->fix.has_value();
        },
        30s);
    std::optional<ExternalFix> fix;
    {
        std::lock_guard g(slot->mu);
        fix = slot->fix;
    }
    // Copies the handle before clearing the cell, so the reader's end can still be awaited.
    const GpsReaderHandle handle = **cell.lock();
    replace_gps_reader(cell, std::nullopt, slot);
    EXPECT_TRUE(handle.finished->wait_for(std::stop_token{}, 30s));
    // The assertion comes after the reader is stopped, so a missing fix still leaves no thread
    // running; on failure, gpsfake's stderr is shown.
    ASSERT_TRUE(got) << gpsfake.wait(1s).err;
    EXPECT_NEAR(fix->lat, 48.1173, 1e-6);
    EXPECT_NEAR(fix->lon, 11.516666667, 1e-6);
}

}  // namespace
}  // namespace qx::collector

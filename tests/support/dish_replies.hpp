// A realistic set of dish replies as the dish client renders them (camelCase
// keys, 64-bit integers as strings, enumerations by name, defaults left out),
// for the starlink source's tests, the fake dish's scripts and the
// benchmarks. Header-only so that benchmarks can use it without the test
// support library.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace qx::test {

// Every sub-object the status parse reads.
inline std::string dish_status_reply() {
    return R"({"apiVersion":"25","dishGetStatus":{"deviceInfo":{"id":"ut01000000-00000000-00abcdef",)"
           R"("hardwareVersion":"rev4_prod1","softwareVersion":"2026.05.1.mr41234","countryCode":"GB",)"
           R"("bootcount":17},"deviceState":{"uptimeS":"86461"},"secondsToFirstNonemptySlot":0.5,)"
           R"("popPingDropRate":0.0126,"obstructionStats":{"fractionObstructed":0.0234,"validS":43200,)"
           R"("currentlyObstructed":true,"avgProlongedObstructionDurationS":4.25,)"
           R"("avgProlongedObstructionIntervalS":"NaN","avgProlongedObstructionValid":true,)"
           R"("timeObstructed":61.75,"patchesValid":5120},"alerts":{)"
           R"("thermalThrottle":true,"unexpectedLocation":true,"dishWaterDetected":true},)"
           R"("downlinkThroughputBps":187654321.5,"uplinkThroughputBps":12345678.9,)"
           R"("popPingLatencyMs":27.46,"boresightAzimuthDeg":-1,"gpsStats":{"gpsValid":true,"gpsSats":13},)"
           R"("ethSpeedMbps":1000,"mobilityClass":"NOMADIC","isSnrAboveNoiseFloor":true,)"
           R"("readyStates":{"cady":true,"scp":true,"l1l2":true,"xphy":true,"aap":true},)"
           R"("classOfService":"CONSUMER","softwareUpdateState":"IDLE","isSnrPersistentlyLow":true,)"
           R"("disablementCode":"OKAY","dlBandwidthRestrictedReason":"NO_LIMIT",)"
           R"("ulBandwidthRestrictedReason":5,"alignmentStats":{"boresightAzimuthDeg":-171.46,)"
           R"("boresightElevationDeg":70.75,"desiredBoresightAzimuthDeg":-170.04,)"
           R"("desiredBoresightElevationDeg":70.06,"attitudeEstimationState":"FILTER_CONVERGED",)"
           R"("attitudeUncertaintyDeg":0.247,"tiltAngleDeg":35.25},"initializationDurationSeconds":{)"
           R"("attitudeInitialization":201,"burstDetected":110,"ekfConverged":232,"firstCplane":132,)"
           R"("firstPopPing":160,"gpsValid":12,"initialNetworkEntry":110,"networkSchedule":145,)"
           R"("rfReady":29,"stableConnection":42},"config":{"snowMeltMode":"ALWAYS_ON",)"
           R"("locationRequestMode":"LOCAL","levelDishMode":"TILT_LIKE_NORMAL"}}})";
}

inline std::string dish_location_reply() {
    return R"({"apiVersion":"25","getLocation":{"lla":{"lat":51.4769,"lon":-0.0005,"alt":46.2},)"
           R"("source":"GNC_FUSED","horizontalSpeedMps":0.01}})";
}

// Sample i of the history's arrays (its ring index), for working out cells.
inline double history_downlink(size_t i) { return 150e6 + 1e5 * static_cast<double>(i % 97); }
inline double history_uplink(size_t i) { return 10e6 + 1e4 * static_cast<double>(i % 31); }
inline double history_latency(size_t i) { return 25.0 + 0.25 * static_cast<double>(i % 40); }
inline double history_drop(size_t i) { return i % 60 == 0 ? 1.0 : 0.0; }
inline double history_power(size_t i) { return 40.0 + 0.05 * static_cast<double>(i % 200); }

// A history of `n` samples per array, `current` samples written, and three
// outages: two within the day before `now_ms`, one older.
inline std::string dish_history_reply(uint64_t current, size_t n, int64_t now_ms) {
    auto array = [n](double (*f)(size_t)) {
        std::string a = "[";
        for (size_t i = 0; i < n; ++i) a += fmt::format("{}{}", i ? "," : "", f(i));
        return a + "]";
    };
    const int64_t day_ns = 86'400'000LL * 1'000'000LL;
    const int64_t now_ns = now_ms * 1'000'000LL;
    return fmt::format(
        R"({{"apiVersion":"25","dishGetHistory":{{"current":"{}","popPingDropRate":{},"popPingLatencyMs":{},)"
        R"("downlinkThroughputBps":{},"uplinkThroughputBps":{},"powerIn":{},"outages":[)"
        R"({{"cause":"OBSTRUCTED","startTimestampNs":"{}","durationNs":"2000000000","didSwitch":true}},)"
        R"({{"cause":"NO_SCHEDULE","startTimestampNs":"{}","durationNs":"15000000000"}},)"
        R"({{"cause":"BOOTING","startTimestampNs":"{}","durationNs":"60000000000"}}]}}}})",
        current, array(history_drop), array(history_latency), array(history_downlink), array(history_uplink),
        array(history_power), now_ns - day_ns - 1'000'000'000LL, now_ns - 3'600'000'000'000LL,
        now_ns - 7'200'000'000'000LL);
}

// SNR of cell (r, c) of the fixture map: -1 outside the sky disc, an
// obstructed wedge, and a clear sky elsewhere.
inline double map_snr(size_t r, size_t c, size_t side) {
    const double h = (static_cast<double>(side) - 1) / 2;
    const double dy = static_cast<double>(r) - h, dx = static_cast<double>(c) - h;
    if (std::sqrt(dx * dx + dy * dy) > h) return -1.0;
    if (dx > 0 && dy > 0 && dx > dy) return 0.25;
    return 1.0;
}

inline std::string dish_obstruction_map_reply(size_t side = 123) {
    std::string snr = "[";
    for (size_t r = 0; r < side; ++r)
        for (size_t c = 0; c < side; ++c) snr += fmt::format("{}{}", r || c ? "," : "", map_snr(r, c, side));
    snr += "]";
    return fmt::format(R"({{"apiVersion":"25","dishGetObstructionMap":{{"numRows":{},"numCols":{},"snr":{},)"
                       R"("minElevationDeg":25,"maxThetaDeg":60.5}}}})",
                       side, side, snr);
}

inline std::string dish_diagnostics_reply() {
    return R"({"apiVersion":"25","dishGetDiagnostics":{"id":"ut01000000-00000000-00abcdef",)"
           R"("hardwareVersion":"rev4_prod1","softwareVersion":"2026.05.1.mr41234",)"
           R"("alerts":{"dishIsHeating":true,"dishThermalThrottle":false},"disablementCode":"OKAY",)"
           R"("hardwareSelfTest":"FAILED","hardwareSelfTestCodes":["CPU_VOLTAGE","DBF_READ_ERRORS"],)"
           R"("location":{"enabled":true,"latitude":51.4769,"longitude":-0.0005}}})";
}

}  // namespace qx::test

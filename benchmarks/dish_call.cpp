// One get_status to a dish on loopback with a full status reply (every field
// of the reply and of its nested messages set): the whole call, and its
// parts apart — building and encoding the request, decoding the reply,
// rendering it as JSON. Counters: allocations per call (every malloc,
// calloc and realloc of the process, gRPC's own included) and the JSON's
// length. The fake dish answers from the same process, so the call's figures
// include its server side (with its reply encoded once, in advance).
#include <atomic>
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include "source/dish/dish_client.hpp"
#include "source/dish/dish_proto.hpp"
#include "tests/support/fake_dish.hpp"

// Counting allocator: the process's malloc family, forwarded to glibc's.
namespace {
// Count of every malloc, calloc and realloc call in the process, on any thread. Relaxed increments
// are enough because the benchmarks only read totals before and after a loop, and never use the
// count to order other memory.
std::atomic<uint64_t> g_allocs{0};
}
extern "C" {
// glibc's own allocator entry points, so the overrides below can forward to them without calling
// themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
// Replaces the process-wide malloc, so gRPC's, protobuf's and the fake dish's allocations land
// here too. free is left as it is, so the counter counts allocation calls, not live blocks.
void* malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
// Each realloc counts as one allocation, whether it grows a block, shrinks it or gets a null
// pointer.
void* realloc(void* p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}

namespace {

namespace gp = google::protobuf;

// The reply in protobuf's JSON mapping, where 64-bit integers are quoted strings and a non-finite
// float is written "NaN". By default JsonStringToMessage rejects a field name it does not know, so
// a name the response type lacks makes full_reply abort instead of running on a partial message.
constexpr const char* kFullStatus = R"({"dishGetStatus":{
 "deviceInfo":{"id":"ut01000000-00000000-00abcdef","hardwareVersion":"rev4_prod1","softwareVersion":"2026.08.26.mr85524",
  "countryCode":"AU","utcOffsetS":-28799,"softwarePartitionsEqual":true,"isDev":true,"bootcount":1234,
  "antiRollbackVersion":3,"isHitl":true,"manufacturedVersion":"rev4","generationNumber":"1744220881",
  "dishCohoused":true,"boardRev":7,"buildId":"b4d2c1","hardwareIndex":"ROUTER_GEN_3",
  "boot":{"countByReason":{"1":2,"3":5},"lastReason":"COMMAND","lastCount":4,"countByReasonDelta":{"3":1},
   "crashBoot":true,"crashBootCount":1,"evenSideSoftwareVersion":"2026.08.26","oddSideSoftwareVersion":"2026.08.05",
   "apiVersionOddSide":41,"apiVersionEvenSide":42}},
 "deviceState":{"uptimeS":"398465"},
 "secondsToFirstNonemptySlot":1.5,"popPingDropRate":0.01,
 "obstructionStats":{"fractionObstructed":0.0123,"validS":3600.5,"currentlyObstructed":true,
  "avgProlongedObstructionDurationS":4.5,"avgProlongedObstructionIntervalS":"NaN","avgProlongedObstructionValid":true,
  "timeObstructed":12.5,"patchesValid":9000},
 "alerts":{"motorsStuck":true,"thermalShutdown":true,"thermalThrottle":true,"unexpectedLocation":true,
  "mastNotNearVertical":true,"slowEthernetSpeeds":true,"installPending":true,"isHeating":true,
  "powerSupplyThermalThrottle":true,"isPowerSaveIdle":true,"dbfTelemStale":true,"lowMotorCurrent":true,
  "lowerSignalThanPredicted":true,"slowEthernetSpeeds100":true,"obstructionMapReset":true,"dishWaterDetected":true,
  "routerWaterDetected":true,"upsuRouterPortSlow":true,"noEthernetLink":true},
 "downlinkThroughputBps":123456789.5,"uplinkThroughputBps":9876543.25,"popPingLatencyMs":31.25,"stowRequested":true,
 "boresightAzimuthDeg":-12.5,"boresightElevationDeg":64.75,
 "outage":{"cause":"NO_SCHEDULE","startTimestampNs":"1750418127869017684","durationNs":"1500000000","didSwitch":true},
 "gpsStats":{"gpsValid":true,"gpsSats":14,"noSatsAfterTtff":true,"inhibitGps":true,"pntFilterConvergenceState":"FILTER_CONVERGED"},
 "ethSpeedMbps":1000,"mobilityClass":"MOBILE","isSnrAboveNoiseFloor":true,
 "readyStates":{"cady":true,"scp":true,"l1l2":true,"xphy":true,"aap":true,"rf":true},
 "classOfService":"BUSINESS","softwareUpdateState":"IDLE","isSnrPersistentlyLow":true,"hasActuators":"HAS_ACTUATORS_YES",
 "disablementCode":"OKAY","hasSignedCals":true,
 "softwareUpdateStats":{"softwareUpdateState":"IDLE","softwareUpdateProgress":0.5,"updateRequiresReboot":true,
  "rebootScheduledUtcTime":"1750418127"},
 "alignmentStats":{"hasActuators":"HAS_ACTUATORS_YES","actuatorState":"ACTUATOR_STATE_TILT","tiltAngleDeg":12.5,
  "boresightAzimuthDeg":-12.5,"boresightElevationDeg":64.75,"attitudeEstimationState":"FILTER_CONVERGED",
  "attitudeUncertaintyDeg":0.25,"desiredBoresightAzimuthDeg":-10,"desiredBoresightElevationDeg":65},
 "initializationDurationSeconds":{"attitudeInitialization":1,"burstDetected":2,"ekfConverged":3,"firstCplane":4,
  "firstPopPing":5,"gpsValid":6,"initialNetworkEntry":7,"networkSchedule":8,"rfReady":9,"stableConnection":10},
 "isCellDisabled":true,"swupdateRebootReady":true,"secondsUntilSwupdateRebootPossible":3600,
 "rebootReason":"REBOOT_REASON_MANUAL","highPowerTestMode":true,"connectedRouters":["Router-010000000000000000","Router-02"],
 "plcStats":{"receivingPlc":true,"averageTimeToEmpty":100,"averageTimeToFull":200,"batteryHealth":95,"hardwareRevisionId":3,
  "permanentFailure":true,"port1Stats":{"power":10,"status":"CHARGING"},"port2Stats":{"power":20,"status":"DISCHARGING"},
  "port3Stats":{"power":30,"status":"MOISTURE_DETECTED"},"plcRevision":"REV_D","safetyModeActive":true,"stateOfCharge":80,
  "thermalThrottleLevel":2},
 "isMovingFastPersisted":true,
 "upsuStats":{"appVersion":"11","bootVersion":"12","romVersion":"13","uptime":"398465","dishPower":55.5,"routerPower":12.25,
  "forceDevSignedAllowed":true,"debugPortLocked":true,"stsafeCertsLocked":true,"stsafeKeysLocked":true,"g0Locked":1,
  "g0FirmwareVersion":2,"boardRev":3,"g0BoardId":4},
 "dlBandwidthRestrictedReason":"POLICY_LIMIT","ulBandwidthRestrictedReason":"USER_CUSTOM_LIMIT",
 "apsStats":{"appVersion":"21","bootVersion":"22","romVersion":"23","uptime":"398465","dishPower":44.5,
  "forceDevSignedAllowed":true,"debugPortLocked":true,"boardRev":5},
 "ned2dishQuaternion":{"qScalar":0.5,"qX":-0.5,"qY":0.25,"qZ":0.75},
 "downstreamRouters":{"Router-010000000000000000":{"role":"CONTROLLER","lastSeen":"1750418127"}},
 "accountShard":"ACCOUNT_SHARD_DEFAULT","macFlag":true,"natFlag":"NAT_ENABLED",
 "batteryStats":{"stateOfCharge":77,"isCharging":true,"powerSource":"USBC_AND_BATTERY"},
 "userDebugModeEnabled":true,"treatAsMetered":true,"signalQuality":0.875,
 "config":{"snowMeltMode":"ALWAYS_ON","locationRequestMode":"LOCAL","levelDishMode":"FORCE_LEVEL","powerSaveStartMinutes":60,
  "powerSaveDurationMinutes":120,"powerSaveMode":true,"swupdateThreeDayDeferralEnabled":true,"assetClass":2,
  "swupdateRebootHour":3,"applySnowMeltMode":true,"applyLocationRequestMode":true,"applyLevelDishMode":true,
  "applyPowerSaveStartMinutes":true,"applyPowerSaveDurationMinutes":true,"applyPowerSaveMode":true,
  "applySwupdateThreeDayDeferralEnabled":true,"applyAssetClass":true,"applySwupdateRebootHour":true}},
 "apiVersion":"42"})";

// Looks the response type up by its full name in the dish's descriptor pool. FindMessageTypeByName
// gives null when no type has that name.
const gp::Descriptor* response_type() {
    return (*qx::dish_descriptor_pool())->pool().FindMessageTypeByName("SpaceX.API.Device.Response");
}

// Makes a new dynamic message from the pool's prototype and fills it from kFullStatus; the caller
// owns the result. Aborting when the parse fails keeps every benchmark from timing a half-filled
// reply.
std::unique_ptr<gp::Message> full_reply() {
    std::unique_ptr<gp::Message> m((*qx::dish_descriptor_pool())->prototype(response_type())->New());
    if (!gp::util::JsonStringToMessage(kFullStatus, m.get()).ok()) std::abort();
    return m;
}

// Divides the allocations made since `before` by the iteration count. Setup done before `before`
// is left out, but allocations by every thread during the loop are counted: 4,200 calls over 100
// iterations give 42.
void count_allocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs_per_call"] = benchmark::Counter(
        static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}

void BM_DishCall(benchmark::State& state) {
    qx::test::FakeDish dish;
    dish.script("get_status", qx::test::FakeReply::of_json(kFullStatus));
    auto client = qx::connect_dish_channel(dish.address(), std::nullopt, 3);
    size_t json_len = 0;
    // One untimed call comes first, so connecting and any first-call setup are neither timed nor
    // counted. A dish that cannot answer skips the benchmark before the loop starts.
    if (auto warm = qx::dish_call(*client, "get_status"); !warm) {
        state.SkipWithError(warm.error().compact().c_str());
        return;
    }
    // Taken after the warm call, so allocs_per_call covers only the timed calls.
    uint64_t before = g_allocs.load();
    for (auto _ : state) {
        auto r = qx::dish_call(*client, "get_status");
        if (!r) {
            state.SkipWithError(r.error().compact().c_str());
            return;
        }
        // Only the last call's length is kept, for the json_bytes counter.
        json_len = r->size();
    }
    count_allocations(state, before);
    state.counters["json_bytes"] = static_cast<double>(json_len);
    // How many connections the fake dish accepted over the whole run, the warm call included.
    state.counters["connections"] = static_cast<double>(dish.accepted());
}
// Real time, because each call waits on a loopback server. Process CPU time, so the fake dish's
// threads, which answer inside this process, are counted together with the client's.
BENCHMARK(BM_DishCall)->UseRealTime()->MeasureProcessCPUTime();

// Request building and encoding only, with no channel: each iteration builds a new request and
// serializes it to a string.
void BM_EncodeRequest(benchmark::State& state) {
    uint64_t before = g_allocs.load();
    for (auto _ : state) {
        auto r = qx::build_dish_request("get_status");
        std::string bytes = (*r)->SerializeAsString();
        benchmark::DoNotOptimize(bytes);
    }
    count_allocations(state, before);
}
BENCHMARK(BM_EncodeRequest);

void BM_DecodeReply(benchmark::State& state) {
    // Encoded once, outside the loop, so the loop times only decoding: a new message from the
    // prototype on each iteration, then ParseFromString.
    const std::string bytes = full_reply()->SerializeAsString();
    const gp::Message* prototype = (*qx::dish_descriptor_pool())->prototype(response_type());
    uint64_t before = g_allocs.load();
    for (auto _ : state) {
        std::unique_ptr<gp::Message> m(prototype->New());
        // Passing the parse result to DoNotOptimize stops the compiler from dropping a parse whose
        // message is never used.
        benchmark::DoNotOptimize(m->ParseFromString(bytes));
    }
    count_allocations(state, before);
    // The encoded size of the full reply, which is the input every iteration decodes.
    state.counters["reply_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeReply);

void BM_RenderJson(benchmark::State& state) {
    // Built once, so the loop times only rendering the same message to a new string on each
    // iteration.
    auto m = full_reply();
    size_t len = 0;
    uint64_t before = g_allocs.load();
    for (auto _ : state) {
        std::string json = qx::render_dish_json(*m);
        len = json.size();
        benchmark::DoNotOptimize(json);
    }
    count_allocations(state, before);
    state.counters["json_bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_RenderJson);

}  // namespace

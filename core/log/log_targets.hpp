// The collector's log targets: the names its events carry, which the log
// filter (QX_LOG) selects, each written once for the files that log under it;
// and the list of every target the program logs under, its libraries' too,
// against which the filter's bare words are checked.
//
// Thread contract: constants only, read from any thread.
#pragma once

#include <array>
#include <string_view>

namespace qx::log {

inline constexpr std::string_view kCollectorLogTarget = "qx_collector";
inline constexpr std::string_view kCollectLogTarget = "qx_collector::collect";
inline constexpr std::string_view kEnrolLogTarget = "qx_collector::enrol";
inline constexpr std::string_view kLifecycleLogTarget = "qx_collector::lifecycle";
inline constexpr std::string_view kLocalStatusLogTarget = "qx_collector::local_status";
inline constexpr std::string_view kLocationLogTarget = "qx_collector::location";
inline constexpr std::string_view kLocationReaderLogTarget = "qx_collector::location_reader";
inline constexpr std::string_view kSetupPageLogTarget = "qx_collector::setup_page";
inline constexpr std::string_view kStatusLogTarget = "qx_collector::status";
inline constexpr std::string_view kStreamLogTarget = "qx_collector::stream";
inline constexpr std::string_view kUpdateLogTarget = "qx_collector::update";
inline constexpr std::string_view kVerifierLogTarget = "qx_collector::verifier";

// Every target the program's events carry: the collector's above, the
// libraries' (core, sources) and gRPC's and protobuf's own messages. A bare
// word in QX_LOG must be a level or name one of these or a path above one;
// a test holds this list to the targets the code uses.
inline constexpr std::array<std::string_view, 22> kProgramLogTargets = {
    kCollectorLogTarget,
    kCollectLogTarget,
    kEnrolLogTarget,
    kLifecycleLogTarget,
    kLocalStatusLogTarget,
    kLocationLogTarget,
    kLocationReaderLogTarget,
    kSetupPageLogTarget,
    kStatusLogTarget,
    kStreamLogTarget,
    kUpdateLogTarget,
    kVerifierLogTarget,
    "qx_collector::http",  // the pages' server before a page names its own
    "qx_core::dek",
    "qx_core::logging",
    "qx_core::summary_store",
    "qx_source::connection",
    "qx_source::failover",
    "qx_source::ping",
    "qx_source::starlink",
    "grpc",
    "protobuf",
};

}  // namespace qx::log

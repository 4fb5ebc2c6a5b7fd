// The collector's log targets: the names its events carry, which the log
// filter (QX_LOG) selects, each written once for the files that log under it.
//
// Thread contract: constants only, read from any thread.
#pragma once

#include <string_view>

namespace qx::collector {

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

}  // namespace qx::collector

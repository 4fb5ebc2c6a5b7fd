// The collection loop is not part of this build: the daemon says so once and
// takes no samples.
#include "collector/collect_loop.hpp"

#include "core/log.hpp"

namespace qx::collector {

void run_collect_loop(std::stop_token, std::shared_ptr<CollectorState>,
                      std::vector<std::unique_ptr<Source>>) {
    QX_WARN("qx_collector", "The collection loop is not available in this build — no samples are taken");
}

}  // namespace qx::collector

// The onboard page's server is not part of this build: with the page
// switched off nothing happens; otherwise the daemon says once that the page
// stays off.
#include "collector/pages/onboard_page.hpp"

#include <string>

#include "collector/daemon/state.hpp"
#include "core/log/log.hpp"
#include "core/text.hpp"

namespace qx::collector {

void start_onboard_page(const std::shared_ptr<CollectorState>& state) {
    if (const auto& setting = state->config.local_status) {
        std::string v(text::trim(*setting));
        for (char& c : v)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (v.empty() || v == "0" || v == "off" || v == "false") return;
    }
    QX_WARN("qx_collector::local_status", "The onboard page is not available in this build — it stays off");
}

}  // namespace qx::collector

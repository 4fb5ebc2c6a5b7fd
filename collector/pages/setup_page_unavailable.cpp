// The setup page's server is not part of this build: waiting mode fails
// plainly, and the companion task says once that there is no page.
#include "collector/pages/setup_page.hpp"

#include "core/log/log.hpp"

namespace qx::collector {

Error run_setup_page_waiting(const Config&, const std::filesystem::path&) {
    return Error("the setup page is not available in this build", ErrorKind::Unavailable);
}

void serve_setup_page(std::stop_token, Config, std::filesystem::path, SetupPageAddress addr) {
    QX_WARN("qx_collector::setup_page", "The setup page is not available in this build — not serving it",
            {"addr", addr.to_string()});
}

}  // namespace qx::collector

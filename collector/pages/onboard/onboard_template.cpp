/*
 * Holds one parsed mustache template behind a guard, escapes its variables as HTML, and renders
 * it, returning any fault as an error that names the template.
 */
#include "collector/pages/onboard/onboard_template.hpp"

#include <fmt/format.h>

#include "collector/pages/http/html.hpp"

namespace qx::collector {

OnboardTemplate::OnboardTemplate(std::string_view text, std::string_view what)
    : what_(what), tmpl_(std::string(text)) {
    tmpl_.lock()->set_custom_escape([](const std::string& s) { return html_escape(s); });
}

Result<void> OnboardTemplate::render(const kainjow::mustache::data& d,
                                     const std::function<void(const std::string&)>& out) {
    auto tmpl = tmpl_.lock();
    // Validity is checked twice: before rendering to catch a parse fault, and after rendering to
    // catch a fault the render itself set.
    if (!tmpl->is_valid()) return Error(fmt::format("{} template: {}", what_, tmpl->error_message()));
    tmpl->render(d, out);
    if (!tmpl->is_valid()) return Error(fmt::format("{}: {}", what_, tmpl->error_message()));
    return {};
}

}  // namespace qx::collector

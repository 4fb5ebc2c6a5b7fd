// A page template of the onboard page, parsed once and shared by every
// request thread: the parsed form of the page and of its fragment is the
// largest thing the page keeps, so no thread holds a copy of its own.
//
// Thread contract: render() is safe from several threads at once; the
// template library keeps its render's state in the template, so renders of
// one template take turns (each is a few hundred microseconds).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

#include "core/guarded.hpp"
#include "core/error.hpp"

namespace qx::collector {

class OnboardTemplate {
public:
    // `text` must outlive the template; `what` names it in errors.
    OnboardTemplate(std::string_view text, std::string_view what);

    // Renders `d`, handing each piece of the page to `out` in order. An
    // error names the template (a fault in it, or a failed render).
    Result<void> render(const kainjow::mustache::data& d,
                        const std::function<void(const std::string&)>& out);

private:
    std::string_view what_;
    Guarded<kainjow::mustache::mustache> tmpl_;
};

}  // namespace qx::collector

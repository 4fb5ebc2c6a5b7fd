// The onboard page's live region: the fragment (the element with id
// "onboard") rendered from an OnboardView, and the gathering of one
// request's readings from the daemon's store and shared state.
//
// Thread contract: render_onboard_partial is safe from any thread (each
// thread keeps its own parsed template). build_onboard_view takes the
// store lock, then the published-blob lock, for its reads only, and
// reads status.json after releasing them; it runs on the request's thread,
// inside its LanguageScope.
#pragma once

#include <cstdint>
#include <string>

#include "collector/pages/onboard/onboard_view.hpp"
#include "core/error.hpp"
#include "core/store/sql.hpp"

namespace qx::collector {

struct CollectorState;
struct IdentityContext;
struct LiveContext;
class StoreCell;

// What one view reads of the daemon's state.
struct OnboardViewContexts {
    // The daemon's own state holds them all.
    OnboardViewContexts(CollectorState& state);

    const IdentityContext& identity;  // the id, the schemas, the poll interval, the data directory
    LiveContext& live;                // the dish's published blobs
    StoreCell& store;                 // the rows
};

// Every inserted text is escaped; only the guide, the sky plot and the sky
// facts are inserted as markup.
Result<std::string> render_onboard_partial(const OnboardView& view);

// Raw rows per domain and the stale limit for a poll interval.
uint32_t onboard_row_limit(uint64_t poll_interval_secs);
int64_t onboard_stale_limit_ms(uint64_t poll_interval_secs);

// The inputs of one page view at `now_ms`; store failures give empty parts.
OnboardInputs gather_onboard_inputs(OnboardViewContexts contexts, int64_t now_ms);

// The fragment for one request, or the render error.
Result<std::string> build_onboard_view(OnboardViewContexts contexts);

}  // namespace qx::collector

// The decoder of the setup page's enrolment form: an
// application/x-www-form-urlencoded body to its fields.
//
// Thread contract: pure functions, safe from any thread; results are the
// caller's.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qx::collector {

// The form's fields, as sent (not trimmed); an absent one is empty.
struct SetupForm {
    std::string server, token, name, loc, lat, lon, starlink_addr;
};

// The fields of a form body: pairs split at "&", each at its first "=",
// names and values decoded; unknown names and empty pairs are skipped.
// Fails with "duplicate field `<name>`" for a field sent twice and
// "missing field `server`" (or `token`) when one of those two is absent.
Result<SetupForm> decode_setup_form(std::string_view body);

}  // namespace qx::collector

// HTML text escaping shared by the local pages.
//
// Thread contract: a pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qx::collector {

// One pass over `s`, for element text and quoted attribute values alike:
// " & ' < > and ` become &#34; &#38; &#39; &#60; &#62; and &#96;.
std::string html_escape(std::string_view s);
void html_escape_append(std::string& out, std::string_view s);

}  // namespace qx::collector

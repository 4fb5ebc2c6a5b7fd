/*
 * Escapes text for HTML: html_escape_append copies each byte and swaps six characters for numeric
 * references, and html_escape runs it into a new string.
 */
#include "collector/pages/http/html.hpp"

namespace qx::collector {

void html_escape_append(std::string& out, std::string_view s) {
    // This is a lower bound; each escaped byte adds four more.
    out.reserve(out.size() + s.size());
    for (char c : s) {
        switch (c) {
            case '"': out += "&#34;"; break;
            case '&': out += "&#38;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&#60;"; break;
            case '>': out += "&#62;"; break;
            case '`': out += "&#96;"; break;
            default: out += c;
        }
    }
}

std::string html_escape(std::string_view s) {
    std::string out;
    html_escape_append(out, s);
    return out;
}

}  // namespace qx::collector

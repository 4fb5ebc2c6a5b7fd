/*
 * Builds Said text that no string literal could hold: error chains, long error reports, escaped
 * JSON documents and token-hidden copies. Each builder writes into Said's private text, either as
 * a friend of Said or, for the JSON writer, through the SaidJson helper. Error messages pass
 * through text::shown_visibly, and the JSON text is escaped byte by byte before it is stored.
 */
#include "core/said.hpp"

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/url.hpp"

namespace qx {

// Lets json::said_json, which Said does not name as a friend, write a Said's private text through
// the friendship Said grants this class.
class SaidJson {
public:
    static std::string& text(Said& s) { return s.text_; }
};

// Joins the chain's messages in chain order with ": ", e.g. {"open failed", "no such file"} gives
// open failed: no such file. The lines below are already Saids, so they are appended without
// escaping.
Said said_error(const Error& error) {
    Said s;
    for (size_t i = 0; i < error.chain().size(); ++i) {
        if (i) s.text_ += ": ";
        s.text_ += text::shown_visibly(error.chain()[i]);
    }
    for (const Said& line : error.lines_below()) s.text_ += "\n" + line.text();
    return s;
}

Said said_error_report(const Error& error) {
    Said s;
    s.text_ = text::shown_visibly(error.message());
    // A chain of one message has no causes, so the "Caused by:" heading is left out.
    if (error.chain().size() > 1) {
        s.text_ += "\n\nCaused by:";
        for (size_t i = 1; i < error.chain().size(); ++i) s.text_ += "\n    " + text::shown_visibly(error.chain()[i]);
    }
    for (const Said& line : error.lines_below()) s.text_ += "\n" + line.text();
    return s;
}

Said json::said_json(const json::Value& document) {
    // The writer escapes the C0 controls; what else a terminal acts on is
    // taken here. Such characters stand only inside strings, where a \u
    // escape means the same.
    const std::string written = json::write_pretty(document);
    Said s;
    SaidJson::text(s).reserve(written.size() + 1);
    for (size_t i = 0; i < written.size();) {
        const auto c = static_cast<unsigned char>(written[i]);
        // DEL is not a C0 control, so the writer leaves it and it is escaped here.
        if (c == 0x7f) {
            SaidJson::text(s) += "\\u007f";
            ++i;
        } else if (c == 0xc2 && i + 1 < written.size() && static_cast<unsigned char>(written[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(written[i + 1]) < 0xa0) {
            SaidJson::text(s) += fmt::format("\\u{:04x}", static_cast<unsigned char>(written[i + 1]));
            i += 2;
        } else if (c == 0xe2 && i + 2 < written.size() &&
                   text::shown_visibly(std::string_view(written).substr(i, 3)).starts_with("\\u")) {
            SaidJson::text(s) += text::shown_visibly(std::string_view(written).substr(i, 3));
            i += 3;
        } else if (c < 0x80 && c >= 0x20) {
            SaidJson::text(s) += static_cast<char>(c);
            ++i;
        } else if (c == '\n' || c == '\t' || c == '\r') {
            SaidJson::text(s) += static_cast<char>(c);  // the document's own layout
            ++i;
        } else if (c < 0x20) {
            SaidJson::text(s) += fmt::format("\\u{:04x}", c);
            ++i;
        } else {
            // Bytes of 0x80 and above that start no escaped sequence, such as the rest of a
            // multi-byte character, are copied as they stand.
            SaidJson::text(s) += static_cast<char>(c);
            ++i;
        }
    }
    // The closing line feed is the extra byte counted in reserve.
    SaidJson::text(s) += "\n";
    return s;
}

Said tokens_hidden(const Said& words) {
    Said s;
    s.text_ = url::hide_tokens_in_text(words.text());
    return s;
}

}  // namespace qx

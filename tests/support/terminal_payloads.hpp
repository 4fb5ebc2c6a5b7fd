// Values a less trusted writer may leave in a file or send from a peer so
// that a terminal printing them acts on them, each with the text it must be
// printed as; and a check that printed text holds nothing a terminal acts on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::test {

struct TerminalPayload {
    std::string what;
    std::string value;
    // As the value is shown: every control character an escape.
    std::string shown;
};

inline const std::vector<TerminalPayload>& terminal_payloads() {
    static const std::vector<TerminalPayload> payloads = {
        {"window title", "col-1\x1b]0;PWNED-title\x07", "col-1\\x1b]0;PWNED-title\\x07"},
        {"clipboard write", "col-1\x1b]52;c;ZWNobyBwd25lZA==\x07", "col-1\\x1b]52;c;ZWNobyBwd25lZA==\\x07"},
        {"line overwritten", "col-1\r\x1b[2K  state enrolled (FAKE)", "col-1\\r\\x1b[2K  state enrolled (FAKE)"},
        {"hidden text", "col-1\x1b[8mhidden", "col-1\\x1b[8mhidden"},
        {"cleared screen", "col-1\x1b[2J\x1b[H", "col-1\\x1b[2J\\x1b[H"},
        {"one-byte CSI", "col-1\xc2\x9b" "2J\xc2\x85x", "col-1\\u009b2J\\u0085x"},
        {"DEL", "col-1\x7f", "col-1\\x7f"},
        // A line of the value's own, which root may take for one of the
        // command's and paste.
        {"line feed", "col-1\n  sudo chown -R qxhp: ~root", "col-1\\n  sudo chown -R qxhp: ~root"},
        {"CR LF", "col-1\r\n  sudo rm -rf ~", "col-1\\r\\n  sudo rm -rf ~"},
        {"line separator", "col-1\xe2\x80\xa8  sudo rm -rf ~", "col-1\\u2028  sudo rm -rf ~"},
        {"right-to-left override", "col-1\xe2\x80\xaetxt.exe", "col-1\\u202etxt.exe"},
    };
    return payloads;
}

// The offset of the first character in `printed` that a terminal acts on,
// a line feed apart: a C0 control, DEL, a C1 control (U+0080..U+009F in
// UTF-8), a line or paragraph separator or bidirectional control, or a
// byte that is not part of valid UTF-8 (a raw 0x9b is a CSI to
// a terminal that reads eight-bit controls). None when it holds none.
inline std::optional<size_t> first_raw_control(std::string_view printed) {
    for (size_t i = 0; i < printed.size();) {
        const auto c = static_cast<unsigned char>(printed[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
            ++i;
            continue;
        }
        const size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (len == 0 || i + len > printed.size()) return i;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(printed[i + k]) & 0xc0) != 0x80) return i;
        if (c == 0xc2 && static_cast<unsigned char>(printed[i + 1]) < 0xa0) return i;
        // U+2028..U+202E and U+2066..U+2069: a line's end to some readers,
        // or text reordered on screen.
        if (c == 0xe2) {
            const unsigned cp = 0x2000u | ((static_cast<unsigned char>(printed[i + 1]) & 0x3fu) << 6) |
                                (static_cast<unsigned char>(printed[i + 2]) & 0x3fu);
            if ((cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) return i;
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace qx::test

#include "collector/location/gps_line.hpp"

#include "core/log/log.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

constexpr const char* kTarget = "qx_collector::location_reader";

// At s[i]: the length of the valid UTF-8 sequence there (`valid` true), or
// of the longest prefix of one that an invalid sequence starts with, which
// becomes one U+FFFD (at least 1).
size_t utf8_step(std::string_view s, size_t i, bool& valid) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    valid = true;
    if (c < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else {
        valid = false;
        return 1;
    }
    size_t k = 1;
    for (; k < n && i + k < s.size(); ++k) {
        const unsigned char cb = b(i + k);
        if (k == 1 ? (cb < lo || cb > hi) : (cb & 0xC0) != 0x80) break;
    }
    valid = k == n;
    return k;
}

// Consumes through the buffered bytes to the end of one line.
Result<std::optional<std::string_view>> next_line(GpsByteReader& reader, std::string& line) {
    line.clear();
    bool oversized = false;
    for (;;) {
        auto held = reader.fill();
        if (!held) return std::move(held).error();
        if (held->empty()) {
            if (!oversized && !line.empty()) {
                if (!text::valid_utf8(line)) line = gps_line_text(line);
                else if (line.back() == '\r') line.pop_back();
                return std::optional<std::string_view>(line);
            }
            return std::optional<std::string_view>{};
        }
        const size_t lf = held->find('\n');
        const std::string_view part = held->substr(0, lf);
        if (oversized || line.size() + part.size() > kGpsLineCap) {
            oversized = true;
            line.clear();
        } else {
            line.append(part);
        }
        if (lf == std::string_view::npos) {
            reader.consume(held->size());
            continue;
        }
        reader.consume(lf + 1);
        if (oversized) {
            QX_WARN(kTarget, "dropped an oversized GPS line", {"cap", kGpsLineCap});
            line.clear();
            return std::optional<std::string_view>(std::string_view(line));
        }
        if (!text::valid_utf8(line)) line = gps_line_text(line);
        else if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string_view>(line);
    }
}

}  // namespace

Result<std::string_view> GpsByteReader::fill() {
    if (pos_ >= len_) {
        pos_ = len_ = 0;
        auto n = source_(std::span<char>(buf_.data(), buf_.size()));
        if (!n) return std::move(n).error();
        len_ = *n;
    }
    return std::string_view(buf_.data() + pos_, len_ - pos_);
}

std::string gps_line_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        bool valid;
        const size_t n = utf8_step(bytes, i, valid);
        if (valid) out.append(bytes.substr(i, n));
        else out.append("\xEF\xBF\xBD");
        i += n;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
}

Result<std::optional<std::string_view>> read_gps_line(GpsByteReader& reader, std::string& line) {
    return next_line(reader, line);
}

Result<std::optional<std::string_view>> read_gps_line_blocking(GpsByteReader& reader, std::string& line) {
    return next_line(reader, line);
}

}  // namespace qx::collector

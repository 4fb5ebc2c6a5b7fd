/*
 * Splits bytes from a GPS source into text lines: GpsByteReader keeps one buffer of unread bytes
 * and refills it from the source only once all are consumed, and next_line gathers a line across
 * refills up to its line feed. Both public readers run that same routine.
 */
#include "collector/location/gps_line.hpp"

#include "core/log/log_targets.hpp"
#include "core/log/log.hpp"
#include "core/text.hpp"

namespace qx::collector {

namespace {

// Consumes through the buffered bytes to the end of one line.
Result<std::optional<std::string_view>> next_line(GpsByteReader& reader, std::string& line) {
    line.clear();
    bool oversized = false;
    for (;;) {
        auto held = reader.fill();
        if (!held) return std::move(held).error();
        // At end of stream an unfinished last line is still returned, unless it was oversized.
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
        // A line that grows past the cap is discarded but still consumed to its line feed: 8000
        // gathered bytes plus a 300-byte part give 8300 > 8192, so the rest is skipped and an
        // empty line comes back; a line of exactly 8192 bytes is kept.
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
            QX_WARN(log::kLocationReaderLogTarget, "dropped an oversized GPS line", {"cap", kGpsLineCap});
            line.clear();
            return std::optional<std::string_view>(std::string_view(line));
        }
        // Lossy conversion already strips one trailing carriage return, so only valid text pops it
        // here.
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
    std::string out = text::lossy_utf8(bytes);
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

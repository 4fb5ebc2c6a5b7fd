// Line reading shared by the GPS readers: a buffered reader over a byte
// source (socket or serial port) that yields lines of at most 8192 bytes and
// drops longer ones with a warning. A reader and its line buffer belong to
// one thread; a returned line is valid until the next call.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qx::collector {

// Bytes before the line feed that a line may hold; longer lines are dropped.
inline constexpr size_t kGpsLineCap = 8192;

// Fills up to `buf.size()` bytes; 0 means end of stream. A wait that saw no
// byte reports an error of kind Timeout; a cancelled wait, kind Unavailable.
using GpsByteSource = std::function<Result<size_t>(std::span<char> buf)>;

// An 8192-byte buffer over a byte source.
class GpsByteReader {
public:
    explicit GpsByteReader(GpsByteSource source) : source_(std::move(source)) {}

    // The bytes held, refilled from the source when none are: empty at end of stream.
    Result<std::string_view> fill();
    void consume(size_t n) { pos_ += n; }

private:
    GpsByteSource source_;
    std::array<char, kGpsLineCap> buf_{};
    size_t pos_ = 0;
    size_t len_ = 0;
};

// One line's bytes (without the line feed) as text: invalid UTF-8 becomes
// U+FFFD, one trailing carriage return goes.
std::string gps_line_text(std::string_view bytes);

// The next line (an empty one for a dropped oversized line), nothing at end
// of stream, or the source's error. `line` is the reusable buffer the
// returned view points into.
Result<std::optional<std::string_view>> read_gps_line(GpsByteReader& reader, std::string& line);
// The same over a blocking source such as a serial port with a read timeout.
Result<std::optional<std::string_view>> read_gps_line_blocking(GpsByteReader& reader, std::string& line);

}  // namespace qx::collector

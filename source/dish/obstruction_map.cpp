/*
 * Converts a dish obstruction-map reply into a compact text form and back, and summarises its SNR
 * cells. obstruction_snapshot_from_reply reads the grid size and the "snr" array, turns
 * string-rendered non-finite values into doubles, computes the SNR summary and passes the cells to
 * encode_obstruction_map. The encoder maps each cell to one byte and Base64-encodes either the raw
 * bytes or 3-byte runs, whichever is strictly shorter. decode_obstruction_map reverses that text
 * form and checks every field, the cell count and each run.
 */
#include "source/dish/obstruction_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "source/dish/dish_json.hpp"

namespace qx {

namespace {

// The standard Base64 alphabet: a character's index is its 6-bit value, and base64_value inverts
// that mapping.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The longest run one RLE entry can hold, because the length is stored in two bytes, low byte
// first; a longer run of one byte is split into several entries.
constexpr uint32_t kMaxRun = 65'535;

// Packs each 3 input bytes into 24 bits and emits four 6-bit characters. A tail of 1 or 2 bytes is
// zero-filled and padded with "==" or "=". Example: 4 bytes give 8 characters, and the last two
// are "==".
std::string base64_encode(std::span<const uint8_t> in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (size_t rest = in.size() - i; rest > 0) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Gives 0..63 for an alphabet character and -1 for anything else, including "=", so padding
// outside the last group is refused.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard Base64 with canonical padding: a length that is a multiple of 4,
// "=" only as the last one or two characters, no stray bits.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    // Padding counts only at the end; a "=" anywhere else fails in base64_value.
    if (!in.empty() && in.back() == '=') pad = in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : 1;
    std::vector<uint8_t> out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        // Only the last group may be short: it carries 4 - pad significant characters, and the
        // padded positions enter v as zero bits.
        const size_t body = last ? 4 - pad : 4;
        uint32_t v = 0;
        for (size_t j = 0; j < 4; ++j) {
            int d = 0;
            if (j < body) {
                d = base64_value(in[i + j]);
                if (d < 0) return std::nullopt;
            }
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (body >= 3) out.push_back(static_cast<uint8_t>(v >> 8));
        if (body == 4) out.push_back(static_cast<uint8_t>(v));
        // A group of 2 characters yields 1 byte and a group of 3 yields 2; the leftover low bits
        // must be zero, or the text is not canonical.
        if (body == 2 && (v & 0xFFFF) != 0) return std::nullopt;
        if (body == 3 && (v & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

// Non-negative numbers drop their fraction; negative and NaN give 0, values
// beyond the range the largest value.
uint64_t unsigned_of(double x) {
    // Also catches NaN, because every comparison with NaN is false.
    if (!(x > 0)) return 0;
    // The literal is 2^64, the first value past the uint64_t range, so the cast below never
    // overflows.
    if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}

// Decides whether a cell has data: it must be finite and non-negative. Any other value is encoded
// as 255 and left out of the summary.
bool usable(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

uint8_t obstruction_cell_byte(double v) {
    if (!usable(v)) return 255;
    // Values above 1 saturate at 254, which keeps 255 free for no data. Example: 0.5 gives
    // round(127.0) = 127, and 0.15 gives round(38.1) = 38.
    const double scaled = std::round(std::min(v, 1.0) * 254.0);
    return static_cast<uint8_t>(std::clamp(scaled, 0.0, 255.0));
}

std::string encode_obstruction_map(uint64_t rows, uint64_t cols, std::span<const double> cells,
                                   double min_elevation_deg, double max_theta_deg) {
    std::vector<uint8_t> raw(cells.size());
    std::transform(cells.begin(), cells.end(), raw.begin(), obstruction_cell_byte);

    // Runs are kept only while they stay strictly shorter than the raw bytes.
    std::vector<uint8_t> rle;
    bool rle_shorter = true;
    // The scan stops as soon as the runs can no longer beat the raw size, so a noisy grid is
    // scanned only up to that point.
    for (size_t i = 0; i < raw.size() && rle_shorter;) {
        const uint8_t b = raw[i];
        uint32_t run = 0;
        while (i < raw.size() && raw[i] == b && run < kMaxRun) {
            ++run;
            ++i;
        }
        // Checked before appending: the entry about to be added must leave the RLE strictly
        // shorter than the raw bytes. Example: 2304 equal cells become one entry b, 0x00, 0x09
        // (2304 = 9 × 256), 3 bytes against 2304.
        rle_shorter = rle.size() + 3 < raw.size();
        if (!rle_shorter) break;
        rle.push_back(b);
        rle.push_back(static_cast<uint8_t>(run & 0xFF));
        rle.push_back(static_cast<uint8_t>(run >> 8));
    }
    // An empty or one-cell grid stays raw, because no RLE can be shorter than 0 or 1 byte.
    const bool use_rle = rle_shorter && rle.size() < raw.size();
    // The angles are printed with one decimal, so a decoded map carries them rounded. Rows and
    // cols are written as given and are not checked against the cell count.
    return fmt::format("v1:{}:{}:{:.1f}:{:.1f}:{}:{}", rows, cols, min_elevation_deg, max_theta_deg,
                       use_rle ? "rle" : "raw", base64_encode(use_rle ? rle : raw));
}

std::optional<ObstructionMap> decode_obstruction_map(std::string_view text) {
    // The first six colons split off the first six fields, and everything after the sixth colon is
    // the payload. Any further colon in the payload fails the Base64 decode.
    std::string_view fields[7];
    for (size_t f = 0; f < 6; ++f) {
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        fields[f] = text.substr(0, colon);
        text.remove_prefix(colon + 1);
    }
    fields[6] = text;
    if (fields[0] != "v1") return std::nullopt;
    const auto rows = text::parse_u64(fields[1]);
    const auto cols = text::parse_u64(fields[2]);
    const auto min_el = text::parse_f64(fields[3]);
    const auto max_theta = text::parse_f64(fields[4]);
    if (!rows || !cols || !min_el || !max_theta) return std::nullopt;
    uint64_t n = 0;
    // A zero dimension, an overflowing product or more than kMaxObstructionCells cells is refused
    // before the payload is decoded.
    if (__builtin_mul_overflow(*rows, *cols, &n) || n < 1 || n > kMaxObstructionCells) return std::nullopt;
    const bool raw = fields[5] == "raw";
    if (!raw && fields[5] != "rle") return std::nullopt;
    // Cheap bound before decoding: raw needs 4 characters per 3 cells, rle
    // at least 4 per run.
    if (raw && fields[6].size() != (n + 2) / 3 * 4) return std::nullopt;
    auto bytes = base64_decode(fields[6]);
    if (!bytes) return std::nullopt;

    ObstructionMap map;
    map.rows = *rows;
    map.cols = *cols;
    map.min_elevation_deg = *min_el;
    map.max_theta_deg = *max_theta;
    if (raw) {
        if (bytes->size() != n) return std::nullopt;
        map.cells = std::move(*bytes);
        return map;
    }
    // An RLE payload must be whole 3-byte entries: the cell byte, then the run length, low byte
    // first.
    if (bytes->size() % 3 != 0) return std::nullopt;
    map.cells.reserve(n);
    for (size_t i = 0; i < bytes->size(); i += 3) {
        const uint64_t run = (*bytes)[i + 1] | (uint64_t{(*bytes)[i + 2]} << 8);
        // Checked before inserting, so a run that would pass n cells is refused before the vector
        // grows. A run of 0 is accepted and adds nothing.
        if (map.cells.size() + run > n) return std::nullopt;
        map.cells.insert(map.cells.end(), run, (*bytes)[i]);
    }
    // The runs must cover exactly n cells; falling short is as malformed as running over.
    if (map.cells.size() != n) return std::nullopt;
    return map;
}

// Keeps a running sum, minimum and maximum of the usable cells in one pass, seeding lo and hi from
// the first usable cell. Example: 0.2, NaN, 0.6 give mean 0.4, min 0.2 and max 0.6.
std::optional<SnrSummary> snr_summary(std::span<const double> cells) {
    double sum = 0.0, lo = 0.0, hi = 0.0;
    uint64_t count = 0;
    for (double v : cells) {
        if (!usable(v)) continue;
        if (count == 0 || v < lo) lo = v;
        if (count == 0 || v > hi) hi = v;
        sum += v;
        ++count;
    }
    if (count == 0) return std::nullopt;
    return SnrSummary{sum / static_cast<double>(count), lo, hi};
}

// Reads the grid size from numRows/numCols and the cells from snr. minElevationDeg and maxThetaDeg
// fall back to 0 when absent.
std::optional<ObstructionSnapshot> obstruction_snapshot_from_reply(const json::Value& reply, int64_t now_ms) {
    const json::Value& m = dish::payload(reply, "dishGetObstructionMap", "dish_get_obstruction_map");
    const auto rows_value = dish::json_number(m, "numRows", "num_rows");
    const auto cols_value = dish::json_number(m, "numCols", "num_cols");
    if (!rows_value || !cols_value) return std::nullopt;
    // Fractions are dropped, and a negative or NaN size becomes 0, which the zero check below
    // refuses.
    const uint64_t rows = unsigned_of(*rows_value);
    const uint64_t cols = unsigned_of(*cols_value);
    const json::Value* snr = dish::member2(m, "snr");
    if (!snr || !snr->is_array()) return std::nullopt;
    uint64_t n = 0;
    // Elements that are no number are skipped, so the array may be longer
    // than the grid, never shorter.
    if (rows == 0 || cols == 0 || __builtin_mul_overflow(rows, cols, &n) || n > snr->size()) return std::nullopt;
    std::vector<double> cells;
    cells.reserve(static_cast<size_t>(n));
    for (const json::Value& e : *snr) {
        // An element that is neither a number nor one of the three non-finite strings adds no
        // cell.
        if (e.is_number()) {
            cells.push_back(e.get<double>());
        } else if (e.is_string()) {
            // Non-finite values are rendered as strings; they are cells
            // without data, not holes in the grid.
            const std::string& s = e.get_ref<const std::string&>();
            if (s == "NaN") cells.push_back(std::numeric_limits<double>::quiet_NaN());
            else if (s == "Infinity") cells.push_back(std::numeric_limits<double>::infinity());
            else if (s == "-Infinity") cells.push_back(-std::numeric_limits<double>::infinity());
        }
    }
    // After skipping, the accepted elements must number exactly rows × cols.
    if (cells.size() != n) return std::nullopt;
    ObstructionSnapshot snap;
    snap.snr_summary = snr_summary(cells);
    // The cells still hold NaN and infinities at this point; encoding turns them into 255.
    snap.map_text = encode_obstruction_map(rows, cols, cells,
                                           dish::json_number(m, "minElevationDeg", "min_elevation_deg").value_or(0.0),
                                           dish::json_number(m, "maxThetaDeg", "max_theta_deg").value_or(0.0));
    snap.fetched_at_ms = now_ms;
    return snap;
}

}  // namespace qx

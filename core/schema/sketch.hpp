// The percentile sketch of a Tail column: an auto-resizing HdrHistogram over
// scaled integer values, and its stored form (a 6-byte prefix followed by the
// histogram's V2 serialisation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace qx {

// A high-dynamic-range histogram of u64 counts. Values are grouped in buckets
// whose width doubles with every power of two above 2 × 10^digits, so every
// value is kept to `digits` significant decimal figures.
//
// The count array is addressed as in every HdrHistogram: index i belongs to
// the values [lowest_equivalent, highest_equivalent] of value_at_index(i).
// `highest_trackable()` is the range's top as the stored header carries it:
// recording a value above the range grows the range and sets it to the grown
// range's last value; adding a histogram with larger values grows the range
// and sets it to their maximum. The array is allocated (to its logical
// length) only once a count is set, so empty histograms take no memory for
// counts.
class Histogram {
public:
    // Lowest discernible value 1, 3 significant figures, highest trackable 2.
    Histogram();
    ~Histogram();
    Histogram(const Histogram&) = default;
    Histogram(Histogram&&) noexcept = default;
    Histogram& operator=(const Histogram&) = default;
    Histogram& operator=(Histogram&&) noexcept = default;

    // Fails when lowest < 1, digits > 5, highest < 2 × lowest, or the layout
    // cannot be addressed with 64-bit values.
    static Result<Histogram> with_bounds(uint64_t lowest, uint64_t highest, uint8_t digits);

    uint64_t lowest_discernible() const { return lowest_; }
    uint64_t highest_trackable() const { return highest_; }
    uint8_t significant_digits() const { return digits_; }

    // Adds `count` at `value`, growing the range when the value lies above it.
    // Counts saturate at the u64 limit.
    void record(uint64_t value, uint64_t count = 1);

    // Adds every count of `other`, growing this histogram as needed. Other
    // layouts (digits, lowest value) are re-recorded value by value.
    void add(const Histogram& other);

    uint64_t total_count() const { return total_; }
    bool empty() const { return total_ == 0; }
    // Highest equivalent value of the largest recorded value (0 when empty).
    uint64_t max_value() const;
    // Lowest equivalent value of the smallest recorded value (0 when empty).
    uint64_t min_value() const;
    // Count at the array index `index` (0 beyond the recorded range).
    uint64_t count_at_index(size_t index) const { return index < counts_.size() ? counts_[index] : 0; }
    // Count of the bucket that holds `value`.
    uint64_t count_at_value(uint64_t value) const { return count_at_index(index_of(value)); }
    // Value below which the fraction q (0 to 1) of the recorded counts lies,
    // as the highest equivalent value of its bucket (the lowest for q = 0).
    // 0 when empty.
    uint64_t value_at_quantile(double q) const;

    // Index of the last non-zero count plus one (0 when empty).
    size_t used_length() const;
    // Index of the first non-zero count at or after `from`; used_length()
    // when there is none.
    size_t next_nonzero(size_t from) const;
    // The counts from index 0 to the last non-zero one.
    std::span<const uint64_t> counts() const { return {counts_.data(), used_length()}; }
    // Number of indices the current range covers.
    size_t logical_length() const { return logical_len_; }

    size_t index_of(uint64_t value) const;
    uint64_t value_at_index(size_t index) const;
    uint64_t lowest_equivalent(uint64_t value) const;
    uint64_t highest_equivalent(uint64_t value) const;

    // Same bounds, same layout and the same counts.
    bool operator==(const Histogram& other) const;

    // Sets the count at an index below logical_length() (used by decoding).
    void set_count_at_index(size_t index, uint64_t count);

private:
    void set_layout(uint64_t lowest, uint64_t highest, uint8_t digits);
    unsigned bucket_of(uint64_t value) const;
    unsigned buckets_to_cover(uint64_t value) const;
    size_t length_for_buckets(unsigned buckets) const;
    void grow_to_cover(uint64_t value);
    void grow_counts(size_t n);
    bool same_layout(const Histogram& other) const {
        return lowest_ == other.lowest_ && digits_ == other.digits_;
    }

    uint64_t lowest_ = 1;
    uint64_t highest_ = 2;
    uint8_t digits_ = 3;
    unsigned unit_magnitude_ = 0;
    unsigned sub_bucket_half_count_magnitude_ = 0;
    uint64_t sub_bucket_half_count_ = 0;
    uint64_t sub_bucket_mask_ = 0;
    unsigned leading_zero_count_base_ = 0;
    size_t logical_len_ = 0;
    uint64_t total_ = 0;
    std::vector<uint64_t> counts_;
    // A bit per count, set when the count is not zero: serialising and
    // finding the used length step over runs of zeros a word at a time.
    std::vector<uint64_t> nonzero_;
};

// HdrHistogram V2 serialisation: the 40-byte big-endian header and the
// ZigZag LEB128 counts with zero runs.
// Fails only on a count above the i64 range, which the format cannot carry.
Result<std::vector<uint8_t>> encode_histogram_v2(const Histogram& h);
// Accepts the V2 cookie and the compressed V2 cookie (a zlib stream of a V2
// encoding). The whole input must be one encoding.
Result<Histogram> decode_histogram_v2(std::span<const uint8_t> bytes);

// The sketch of one Tail summary.
struct Sketch {
    Histogram histogram;
    double scale = 100.0;  // values are recorded as round(x × scale)
    uint8_t sigfig = 3;  // written in the stored prefix

    bool operator==(const Sketch&) const = default;
};

constexpr uint8_t kSketchFormatTag = 2;
constexpr size_t kSketchMaxBytes = 65536;

Sketch new_sketch();
// x is finite and ≥ 0 (callers filter); the scaled value saturates to u64.
void record_value(Sketch& sketch, double x);
Result<std::vector<uint8_t>> encode_sketch(const Sketch& sketch);
Result<Sketch> decode_sketch(std::span<const uint8_t> bytes);
// Adds the other's counts into the target; the target keeps its scale and sigfig.
Status merge_sketch(Sketch& target, const Sketch& other);
// The value at quantile q (0 to 1) in the column's own unit (0 when empty).
double sketch_quantile(const Sketch& sketch, double q);

}  // namespace qx

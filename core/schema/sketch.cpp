/*
 * Provides a log-linear count histogram, its V2 byte encoding with an optional zlib wrapper, and a
 * Sketch layer that scales doubles to integers before recording them. Buckets double in width, and
 * each is split into linear sub-buckets sized for the chosen significant digits. A nonzero_ bitmap
 * holds one bit per count; record, set_count_at_index and add keep it in step, and used_length,
 * next_nonzero and the encoder read it to skip zero runs. Count arrays come from a per-thread pool
 * and return to it. Decoding checks the header, rebuilds the layout with with_bounds and replays
 * the counts with set_count_at_index.
 */
#include "core/schema/sketch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <zlib.h>

namespace qx {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kCookieV2 = 0x1c849313;
constexpr uint32_t kCookieV2Compressed = 0x1c849314;
// Header layout: four 4-byte fields (cookie, payload length, index offset, digits), then three
// 8-byte fields (lowest, highest, and the bits of the double 1.0). That gives 16 + 24 = 40 bytes.
constexpr size_t kHeaderBytes = 40;
// A V2 encoding of a 3-digit histogram over the whole u64 range takes about
// half a MiB at worst; a compressed input inflating beyond this is refused.
constexpr size_t kMaxInflatedBytes = size_t{1} << 20;

// Clamps at the u64 maximum instead of wrapping, e.g. kU64Max - 1 plus 5 gives kU64Max.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Big-endian: the most significant byte is written first.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void put_be64(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
uint32_t get_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
// The high half is read from the first four bytes.
uint64_t get_be64(const uint8_t* p) { return (uint64_t{get_be32(p)} << 32) | get_be32(p + 4); }

// LEB128 of at most 9 bytes: eight bytes of 7 bits, then a ninth byte with
// the top 8 bits whole.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    // Seven bits per byte, low bits first, with 0x80 marking that more follows. E.g. 300 writes
    // 0xAC then 0x02.
    for (int i = 0; i < 8; ++i) {
        if (v < 0x80) {
            out.push_back(static_cast<uint8_t>(v));
            return;
        }
        out.push_back(static_cast<uint8_t>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    // After eight 7-bit groups, 56 bits are consumed, so the top 8 bits go in whole with no
    // continuation bit. Values of 2^56 and above therefore take 9 bytes.
    out.push_back(static_cast<uint8_t>(v));
}

// Returns false when the input ends mid-value. pos is left past every byte read, and a byte
// without the continuation bit ends the value early.
bool get_varint(std::span<const uint8_t> in, size_t& pos, uint64_t& v) {
    v = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (pos >= in.size()) return false;
        uint8_t b = in[pos++];
        v |= uint64_t{b & 0x7fu} << (7 * i);
        if (!(b & 0x80)) return true;
    }
    // The ninth byte is read whole as bits 56 to 63, mirroring put_varint.
    if (pos >= in.size()) return false;
    v |= uint64_t{in[pos++]} << 56;
    return true;
}

// Interleaves signs so that small magnitudes stay small: 0, -1, 1, -2, 2 map to 0, 1, 2, 3, 4, and
// -3 maps to 5.
uint64_t zigzag(int64_t n) { return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63); }
// The inverse of zigzag: 5 gives -3.
int64_t unzigzag(uint64_t z) { return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1); }

}  // namespace

// ---------------------------------------------------------------- Histogram

namespace {

// Count arrays recycled on each thread. A rollup pass makes and drops tens of
// thousands of histograms of a few sizes; handing each array back to the
// system and faulting a new one in cost as much as the rest of the pass.
// The pool holds at most kPoolBytes per thread.
constexpr size_t kPoolBytes = size_t{1} << 20;

// Set when this thread's pool has been destroyed (histograms that outlive
// it, in other thread-local or static objects, then free their own arrays).
thread_local bool counts_pool_gone = false;

// The pool's destructor raises counts_pool_gone, so histograms destroyed later on this thread stop
// touching it.
struct CountsPool {
    std::vector<std::vector<uint64_t>> arrays;
    size_t bytes = 0;
    ~CountsPool() { counts_pool_gone = true; }
};
thread_local CountsPool counts_pool;

// An array of n zero counts, from the pool when one is large enough.
std::vector<uint64_t> take_counts(size_t n) {
    // Once this thread's pool is destroyed, a fresh zeroed array is allocated.
    if (counts_pool_gone) return std::vector<uint64_t>(n, 0);
    auto& pool = counts_pool.arrays;
    // First fit: the first array with enough capacity is taken. It is removed by moving the last
    // entry into its slot, so the pool's order is not kept.
    for (size_t i = 0; i < pool.size(); ++i) {
        if (pool[i].capacity() < n) continue;
        std::vector<uint64_t> v = std::move(pool[i]);
        pool[i] = std::move(pool.back());
        pool.pop_back();
        // The pool counts bytes by capacity, matching recycle_counts.
        counts_pool.bytes -= v.capacity() * sizeof(uint64_t);
        // assign zeroes the counts and sets the size to n while keeping the larger capacity.
        v.assign(n, 0);
        return v;
    }
    return std::vector<uint64_t>(n, 0);
}

// Arrays with no capacity, or ones that would take the pool past kPoolBytes, stay with v and are
// freed with it. E.g. one array of 131072 counts (1 MiB) fills the pool by itself.
void recycle_counts(std::vector<uint64_t>& v) {
    size_t bytes = v.capacity() * sizeof(uint64_t);
    if (bytes == 0 || counts_pool_gone || counts_pool.bytes + bytes > kPoolBytes) return;
    counts_pool.bytes += bytes;
    counts_pool.arrays.push_back(std::move(v));
}

}  // namespace

// The default layout is lowest 1, highest 2 and 3 digits; the range grows as values are recorded.
Histogram::Histogram() { set_layout(1, 2, 3); }

// Hands the count array back to this thread's pool.
Histogram::~Histogram() { recycle_counts(counts_); }

// Only an array that is still empty and too small is swapped for a pooled one; otherwise it is
// resized and keeps its counts. nonzero_ gets one word per 64 counts, e.g. n = 2048 gives 32
// words.
void Histogram::grow_counts(size_t n) {
    if (counts_.empty() && counts_.capacity() < n) {
        recycle_counts(counts_);
        counts_ = take_counts(n);
    } else {
        counts_.resize(n, 0);
    }
    nonzero_.resize((n + 63) / 64, 0);
}

Result<Histogram> Histogram::with_bounds(uint64_t lowest, uint64_t highest, uint8_t digits) {
    if (lowest < 1) return make_error("lowest discernible value must be at least 1");
    if (digits > 5) return make_error("significant value digits {} out of range 0 to 5", digits);
    if (highest / 2 < lowest)
        return make_error("highest trackable value {} is below twice the lowest {}", highest, lowest);
    // 2 × 10^digits sub-buckets resolve the requested digits; 3 digits give 2000.
    uint64_t single_unit = 2;
    for (uint8_t i = 0; i < digits; ++i) single_unit *= 10;
    unsigned count_magnitude = static_cast<unsigned>(std::bit_width(single_unit - 1));
    unsigned half_magnitude = std::max(count_magnitude, 1u) - 1;
    unsigned unit_magnitude = static_cast<unsigned>(std::bit_width(lowest)) - 1;
    // Keeps unit and half magnitudes at 61 or below so the shifts in set_layout stay below 64.
    // E.g. with 3 digits (half magnitude 10), lowest must be below 2^52.
    if (unit_magnitude + half_magnitude > 61)
        return make_error("lowest discernible value {} leaves no room for {} digits", lowest, digits);
    Histogram h;
    h.set_layout(lowest, highest, digits);
    return h;
}

// Derives the index arithmetic from the bounds. With lowest 1 and 3 digits: count_magnitude =
// bit_width(1999) = 11, sub_bucket_half_count_ = 1024, sub_bucket_mask_ = 2047, and
// leading_zero_count_base_ = 64 - 0 - 10 - 1 = 53.
void Histogram::set_layout(uint64_t lowest, uint64_t highest, uint8_t digits) {
    uint64_t single_unit = 2;
    for (uint8_t i = 0; i < digits; ++i) single_unit *= 10;
    unsigned count_magnitude = static_cast<unsigned>(std::bit_width(single_unit - 1));
    lowest_ = lowest;
    highest_ = highest;
    digits_ = digits;
    unit_magnitude_ = static_cast<unsigned>(std::bit_width(lowest)) - 1;
    sub_bucket_half_count_magnitude_ = std::max(count_magnitude, 1u) - 1;
    sub_bucket_half_count_ = uint64_t{1} << sub_bucket_half_count_magnitude_;
    sub_bucket_mask_ = ((sub_bucket_half_count_ << 1) - 1) << unit_magnitude_;
    leading_zero_count_base_ = 64 - unit_magnitude_ - sub_bucket_half_count_magnitude_ - 1;
    // E.g. highest 2 needs one bucket, so the logical length is (1 + 1) × 1024 = 2048.
    logical_len_ = length_for_buckets(buckets_to_cover(highest));
    counts_.clear();
    nonzero_.clear();
    total_ = 0;
}

// Doubles the first untrackable value until it passes value. When another doubling would pass
// 2^64, one more bucket covers the rest of the range.
unsigned Histogram::buckets_to_cover(uint64_t value) const {
    uint64_t smallest_untrackable = (sub_bucket_half_count_ << 1) << unit_magnitude_;
    unsigned buckets = 1;
    while (smallest_untrackable <= value) {
        if (smallest_untrackable > kU64Max / 2) return buckets + 1;
        smallest_untrackable <<= 1;
        ++buckets;
    }
    return buckets;
}

// Bucket 0 uses all of its sub-buckets, and each later bucket adds only its upper half, hence
// (buckets + 1) halves.
size_t Histogram::length_for_buckets(unsigned buckets) const {
    return static_cast<size_t>((uint64_t{buckets} + 1) * sub_bucket_half_count_);
}

// ORing in the mask makes every small value land in bucket 0. E.g. lowest 1, 3 digits, value 5000:
// 5000 | 2047 = 6143, with 51 leading zeros, so bucket = 53 - 51 = 2.
unsigned Histogram::bucket_of(uint64_t value) const {
    return leading_zero_count_base_ - static_cast<unsigned>(std::countl_zero(value | sub_bucket_mask_));
}

// Continuing the example: sub_bucket = 5000 >> 2 = 1250, base = 3 << 10 = 3072, index = 3072 +
// 1250 - 1024 = 3298.
size_t Histogram::index_of(uint64_t value) const {
    unsigned bucket = bucket_of(value);
    uint64_t sub_bucket = value >> (bucket + unit_magnitude_);
    uint64_t base = uint64_t{bucket + 1} << sub_bucket_half_count_magnitude_;
    return static_cast<size_t>(base + sub_bucket - sub_bucket_half_count_);
}

// The inverse of index_of: 3298 gives bucket 3 - 1 = 2 and sub_bucket 226 + 1024 = 1250, so the
// value is 1250 << 2 = 5000. Indexes below the half count fall in bucket 0 with sub_bucket equal
// to the index.
uint64_t Histogram::value_at_index(size_t index) const {
    int64_t bucket = static_cast<int64_t>(index >> sub_bucket_half_count_magnitude_) - 1;
    uint64_t sub_bucket = (uint64_t{index} & (sub_bucket_half_count_ - 1)) + sub_bucket_half_count_;
    if (bucket < 0) {
        sub_bucket -= sub_bucket_half_count_;
        bucket = 0;
    }
    return sub_bucket << (static_cast<unsigned>(bucket) + unit_magnitude_);
}

// Clears the bits finer than the bucket's resolution, e.g. 5001 gives 5000 in bucket 2.
uint64_t Histogram::lowest_equivalent(uint64_t value) const {
    unsigned bucket = bucket_of(value);
    uint64_t sub_bucket = value >> (bucket + unit_magnitude_);
    return sub_bucket << (bucket + unit_magnitude_);
}

// The top of the same slot: 5001 gives 5003.
uint64_t Histogram::highest_equivalent(uint64_t value) const {
    unsigned bucket = bucket_of(value);
    uint64_t range = uint64_t{1} << (bucket + unit_magnitude_);
    return lowest_equivalent(value) + (range - 1);
}

// Raises only the logical length and highest_, to the top of the new last slot. Counts are
// allocated later, when an index reaches them.
void Histogram::grow_to_cover(uint64_t value) {
    size_t len = length_for_buckets(buckets_to_cover(value));
    if (len <= logical_len_) return;
    logical_len_ = len;
    highest_ = highest_equivalent(value_at_index(logical_len_ - 1));
}

// The count array may be shorter than the logical length; it is grown to the whole logical length
// the first time an index passes it.
void Histogram::record(uint64_t value, uint64_t count) {
    size_t index = index_of(value);
    if (index >= logical_len_) grow_to_cover(value);
    if (index >= counts_.size()) grow_counts(logical_len_);
    counts_[index] = saturating_add(counts_[index], count);
    // A zero count leaves the bitmap alone, so used_length ignores the slot.
    if (count != 0) nonzero_[index / 64] |= uint64_t{1} << (index % 64);
    total_ = saturating_add(total_, count);
}

// Setting a zero past the allocated counts is a no-op. Otherwise total_ drops the old count (never
// below zero) and adds the new one, and the bit follows whether the count is zero.
void Histogram::set_count_at_index(size_t index, uint64_t count) {
    if (index >= counts_.size()) {
        if (count == 0) return;
        grow_counts(std::max(index + 1, logical_len_));
    }
    total_ = saturating_add(total_ - std::min(total_, counts_[index]), count);
    counts_[index] = count;
    const uint64_t bit = uint64_t{1} << (index % 64);
    if (count != 0)
        nonzero_[index / 64] |= bit;
    else
        nonzero_[index / 64] &= ~bit;
}

// With the same layout, counts and bitmap words are added slot by slot. Otherwise each used count
// of other is recorded at the lowest value of its slot.
void Histogram::add(const Histogram& other) {
    size_t used = other.used_length();
    if (used == 0) return;
    // Growing for an addend sets the highest trackable value to the addend's
    // largest value (not to the end of the grown range, as recording does),
    // as every HdrHistogram does; the stored header carries it.
    const uint64_t other_max = other.max_value();
    // Grows only when other's largest value lies beyond this histogram's top slot.
    if (highest_equivalent(value_at_index(logical_len_ - 1)) < other_max) {
        grow_to_cover(other_max);
        highest_ = other_max;
    }
    if (!same_layout(other)) {
        for (size_t i = 0; i < used; ++i)
            if (other.counts_[i]) record(other.value_at_index(i), other.counts_[i]);
        return;
    }
    // The used prefix of other may lie beyond this count array even when the logical length covers
    // it.
    if (used > counts_.size()) grow_counts(logical_len_);
    for (size_t i = 0; i < used; ++i) counts_[i] = saturating_add(counts_[i], other.counts_[i]);
    for (size_t w = 0; w < (used + 63) / 64; ++w) nonzero_[w] |= other.nonzero_[w];
    total_ = saturating_add(total_, other.total_);
}

// One past the highest set index. E.g. the top set bit at position 5 of word 1 has 58 leading
// zeros, giving 128 - 58 = 70.
size_t Histogram::used_length() const {
    for (size_t w = nonzero_.size(); w > 0; --w)
        if (nonzero_[w - 1] != 0) return w * 64 - static_cast<size_t>(std::countl_zero(nonzero_[w - 1]));
    return 0;
}

// The first set index at or after from, or used_length() when none is set. The shift mask drops
// bits below from within its word.
size_t Histogram::next_nonzero(size_t from) const {
    size_t w = from / 64;
    if (w >= nonzero_.size()) return used_length();
    uint64_t bits = nonzero_[w] & (~uint64_t{0} << (from % 64));
    while (bits == 0) {
        if (++w == nonzero_.size()) return used_length();
        bits = nonzero_[w];
    }
    return w * 64 + static_cast<size_t>(std::countr_zero(bits));
}

uint64_t Histogram::max_value() const {
    size_t used = used_length();
    return used == 0 ? 0 : highest_equivalent(value_at_index(used - 1));
}

uint64_t Histogram::min_value() const {
    for (size_t i = 0; i < counts_.size(); ++i)
        if (counts_[i]) return lowest_equivalent(value_at_index(i));
    return 0;
}

// rank = ceil(q × total), clamped to 1..total. E.g. total 10, q 0.5 gives rank 5, and q 0.95 gives
// 9.5, which rounds up to rank 10. A NaN or negative q fails q > 0 and becomes 0, which returns
// the lowest value of the first slot instead of the highest.
uint64_t Histogram::value_at_quantile(double q) const {
    if (total_ == 0) return 0;
    if (!(q > 0)) q = 0;
    if (q > 1) q = 1;
    double wanted = std::ceil(q * static_cast<double>(total_));
    uint64_t rank = wanted < 1                              ? 1
                    : wanted >= static_cast<double>(total_) ? total_
                                                            : static_cast<uint64_t>(wanted);
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
        seen = saturating_add(seen, counts_[i]);
        if (seen >= rank) {
            uint64_t v = value_at_index(i);
            return q == 0 ? lowest_equivalent(v) : highest_equivalent(v);
        }
    }
    return max_value();
}

// Layouts are compared through lowest, highest and digits; the bitmap and logical length are not
// compared directly.
bool Histogram::operator==(const Histogram& other) const {
    if (lowest_ != other.lowest_ || highest_ != other.highest_ || digits_ != other.digits_ ||
        total_ != other.total_)
        return false;
    size_t n = std::max(counts_.size(), other.counts_.size());
    for (size_t i = 0; i < n; ++i)
        if (count_at_index(i) != other.count_at_index(i)) return false;
    return true;
}

// ------------------------------------------------------- V2 serialisation

Result<std::vector<uint8_t>> encode_histogram_v2(const Histogram& h) {
    const std::span<const uint64_t> counts = h.counts();
    const size_t n = counts.size();
    std::vector<uint8_t> out;
    out.reserve(kHeaderBytes + n + 16);
    put_be32(out, kCookieV2);
    // A placeholder, patched once the payload size is known.
    put_be32(out, 0);  // payload length, filled in below
    // The decoder refuses any offset other than zero.
    put_be32(out, 0);  // normalising index offset
    put_be32(out, h.significant_digits());
    put_be64(out, h.lowest_discernible());
    put_be64(out, h.highest_trackable());
    put_be64(out, std::bit_cast<uint64_t>(1.0));
    // An empty histogram still gets a one-byte payload.
    if (n == 0) out.push_back(0);  // an empty histogram: one zero count
    // Nearly every count and zero run of a sketch fits in one byte.
    const auto put = [&out](uint64_t v) {
        // Values below 0x80 are written as the single byte that put_varint would produce.
        if (v < 0x80)
            out.push_back(static_cast<uint8_t>(v));
        else
            put_varint(out, v);
    };
    size_t i = 0;
    while (i < n) {
        const uint64_t count = counts[i];
        if (count == 0) {
            // Most of a sketch's counts are zero: the run ends at the next count set.
            const size_t end = h.next_nonzero(i);
            const uint64_t zeros = end - i;
            i = end;
            // A run of two or more zeros is written as its negated length, zigzagged, e.g. three
            // zeros give 5. A lone zero is written as a plain 0 count.
            put(zeros > 1 ? zigzag(-static_cast<int64_t>(zeros)) : 0);
            continue;
        }
        // Counts must be positive int64 values to zigzag apart from zero runs.
        if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return make_error("count {} at index {} exceeds the encodable range", count, i);
        // E.g. a count of 1 is written as 2.
        put(zigzag(static_cast<int64_t>(count)));
        ++i;
    }
    size_t payload = out.size() - kHeaderBytes;
    if (payload > std::numeric_limits<uint32_t>::max())
        return make_error("payload of {} bytes is too long", payload);
    // Writes the payload length big-endian into bytes 4 to 7.
    for (int b = 0; b < 4; ++b)
        out[4 + static_cast<size_t>(b)] = static_cast<uint8_t>(payload >> (24 - 8 * b));
    return out;
}

namespace {

// Requires the payload length to match the bytes present exactly. It rebuilds the layout from the
// header through with_bounds, which rejects bad bounds, then replays counts and zero runs index by
// index.
Result<Histogram> decode_plain_v2(std::span<const uint8_t> in) {
    if (in.size() < kHeaderBytes)
        return make_error("truncated header ({} of {} bytes)", in.size(), kHeaderBytes);
    const uint8_t* p = in.data();
    uint32_t payload_len = get_be32(p + 4);
    uint32_t offset = get_be32(p + 8);
    uint32_t digits = get_be32(p + 12);
    uint64_t lowest = get_be64(p + 16);
    uint64_t highest = get_be64(p + 24);
    if (offset != 0) return make_error("unsupported normalising index offset {}", offset);
    if (digits > 5) return make_error("significant value digits {} out of range 0 to 5", digits);
    size_t available = in.size() - kHeaderBytes;
    if (payload_len > available)
        return make_error("payload length {} exceeds the {} bytes present", payload_len, available);
    if (payload_len < available)
        return make_error("{} unexpected bytes after the payload", available - payload_len);
    auto made = Histogram::with_bounds(lowest, highest, static_cast<uint8_t>(digits));
    if (!made) return std::move(made).error();
    Histogram h = std::move(*made);
    std::span<const uint8_t> payload = in.subspan(kHeaderBytes);
    size_t pos = 0;
    size_t index = 0;
    // The logical length follows from the header's highest value. Any count or run beyond it is
    // refused rather than grown into.
    const size_t len = h.logical_length();
    while (pos < payload.size()) {
        uint64_t raw = 0;
        if (!get_varint(payload, pos, raw)) return make_error("truncated varint at payload byte {}", pos);
        int64_t value = unzigzag(raw);
        if (value < 0) {
            // Negating in unsigned arithmetic gives the run length, even for the most negative
            // value.
            uint64_t zeros = 0 - static_cast<uint64_t>(value);
            // index never exceeds len, so len - index does not wrap. A run may end exactly at len.
            if (zeros > len - index)
                return make_error("zero run of {} at index {} passes the {} counts of the range", zeros,
                                  index, len);
            index += static_cast<size_t>(zeros);
            continue;
        }
        if (index >= len)
            return make_error("count at index {} beyond the {} counts of the range", index, len);
        // Zero counts only advance the index; set_count_at_index allocates counts as they are
        // needed.
        if (value > 0) h.set_count_at_index(index, static_cast<uint64_t>(value));
        ++index;
    }
    return h;
}

// Inflates into a buffer that starts at 4096 bytes and doubles up to kMaxInflatedBytes. A stream
// still unfinished once that much is produced is refused.
Result<std::vector<uint8_t>> inflate_all(std::span<const uint8_t> in) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return make_error("zlib initialisation failed");
    std::vector<uint8_t> out;
    size_t produced = 0;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    Error failure;
    bool failed = false;
    for (;;) {
        if (produced == out.size()) {
            if (out.size() >= kMaxInflatedBytes) {
                failure = make_error("compressed payload inflates beyond {} bytes", kMaxInflatedBytes);
                failed = true;
                break;
            }
            out.resize(std::min(kMaxInflatedBytes, std::max<size_t>(out.size() * 2, 4096)));
        }
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        int rc = inflate(&zs, Z_NO_FLUSH);
        // produced counts every byte that inflate has written so far.
        produced = out.size() - zs.avail_out;
        if (rc == Z_STREAM_END) {
            // Bytes left after the end of the stream make the input invalid.
            if (zs.avail_in != 0) {
                failure = make_error("unexpected bytes after the compressed stream");
                failed = true;
            }
            break;
        }
        // Z_BUF_ERROR means no progress. With input left, the cause is lack of output room, which
        // the next pass adds; with no input left, the stream is cut short.
        if (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_in != 0)) continue;
        failure = rc == Z_BUF_ERROR
                      ? make_error("compressed payload ends before its stream does")
                      : make_error("invalid compressed payload: {}", zs.msg ? zs.msg : "zlib error");
        failed = true;
        break;
    }
    // Runs on every path after a successful inflateInit, failures included.
    inflateEnd(&zs);
    if (failed) return failure;
    out.resize(produced);
    return out;
}

}  // namespace

// Accepts a plain V2 encoding, or a compressed form: cookie, a 4-byte big-endian length equal to
// the bytes that follow, then a zlib stream holding a plain encoding.
Result<Histogram> decode_histogram_v2(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return make_error("truncated cookie ({} bytes)", bytes.size());
    uint32_t cookie = get_be32(bytes.data());
    if (cookie == kCookieV2) return decode_plain_v2(bytes);
    if (cookie != kCookieV2Compressed) return make_error("unknown cookie 0x{:08x}", cookie);
    if (bytes.size() < 8) return make_error("truncated compressed header ({} bytes)", bytes.size());
    uint32_t compressed_len = get_be32(bytes.data() + 4);
    if (compressed_len != bytes.size() - 8)
        return make_error("compressed length {} does not match the {} bytes present", compressed_len,
                          bytes.size() - 8);
    auto inner = inflate_all(bytes.subspan(8));
    if (!inner) return std::move(inner).error();
    // The inflated bytes must carry the plain cookie, so a compressed form nested inside another
    // is refused.
    if (inner->size() < 4 || get_be32(inner->data()) != kCookieV2)
        return make_error("compressed payload does not hold a V2 encoding");
    return decode_plain_v2(*inner);
}

// ------------------------------------------------------------------ Sketch

Sketch new_sketch() { return Sketch{}; }

// Scales and rounds half away from zero: with scale 100, 12.345 gives 1234.5, which rounds to
// 1235. Negative values, zero and NaN (every comparison with NaN is false) record 0, and anything
// at 2^64 or above records the u64 maximum.
void record_value(Sketch& sketch, double x) {
    double scaled = std::round(x * sketch.scale);
    uint64_t v = 0;
    if (scaled >= 18446744073709551616.0)
        v = kU64Max;
    else if (scaled > 0)
        v = static_cast<uint64_t>(scaled);
    sketch.histogram.record(v, 1);
}

// Six-byte prefix: the format tag, the scale truncated to a 32-bit integer written low byte first,
// and sigfig, followed by the V2 body. A scale that is not positive is written as 0.
Result<std::vector<uint8_t>> encode_sketch(const Sketch& sketch) {
    auto body = encode_histogram_v2(sketch.histogram);
    if (!body) return make_error("sketch serialise failed: {}", body.error().compact());
    double s = std::trunc(sketch.scale);
    uint32_t scale = 0;
    if (s >= 4294967295.0)
        scale = std::numeric_limits<uint32_t>::max();
    else if (s > 0)
        scale = static_cast<uint32_t>(s);
    std::vector<uint8_t> out;
    out.reserve(6 + body->size());
    out.push_back(kSketchFormatTag);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(scale >> (8 * b)));
    out.push_back(sketch.sigfig);
    out.insert(out.end(), body->begin(), body->end());
    if (out.size() > kSketchMaxBytes)
        return make_error("sketch serialise failed: {} bytes exceed the {}-byte limit", out.size(),
                          kSketchMaxBytes);
    return out;
}

Result<Sketch> decode_sketch(std::span<const uint8_t> bytes) {
    // The size limit is checked before any parsing, so oversized input is never inflated.
    if (bytes.size() > kSketchMaxBytes)
        return make_error("sketch bytes too long ({} > {})", bytes.size(), kSketchMaxBytes);
    if (bytes.size() < 6) return make_error("sketch bytes too short ({} < 6)", bytes.size());
    if (bytes[0] != kSketchFormatTag) return make_error("unsupported sketch format tag 0x{:02x}", bytes[0]);
    uint32_t scale = uint32_t{bytes[1]} | (uint32_t{bytes[2]} << 8) | (uint32_t{bytes[3]} << 16) |
                     (uint32_t{bytes[4]} << 24);
    auto h = decode_histogram_v2(bytes.subspan(6));
    if (!h) return make_error("sketch deserialise failed: {}", h.error().compact());
    Sketch s;
    s.histogram = std::move(*h);
    // A stored scale of 0 is read back as 100.
    s.scale = scale == 0 ? 100.0 : static_cast<double>(scale);
    s.sigfig = bytes[5];
    return s;
}

// Only the histograms are combined; target keeps its own scale and sigfig, and the result is
// always success.
Status merge_sketch(Sketch& target, const Sketch& other) {
    target.histogram.add(other.histogram);
    return {};
}

// Empty sketches and non-positive scales give 0. Otherwise the slot's value is divided back by the
// scale, e.g. 1235 with scale 100 gives 12.35.
double sketch_quantile(const Sketch& sketch, double q) {
    if (sketch.histogram.empty() || !(sketch.scale > 0)) return 0;
    return static_cast<double>(sketch.histogram.value_at_quantile(q)) / sketch.scale;
}

}  // namespace qx

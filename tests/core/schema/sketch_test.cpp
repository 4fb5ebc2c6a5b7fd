// The percentile sketch: recording, the stored bytes, decoding and merging.
#include "core/schema/sketch.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

using qx::Histogram;
using qx::Sketch;
using Bytes = std::vector<uint8_t>;

// Parses hex text two digits per byte after dropping spaces, so the layouts below can be grouped
// by field. For example, "0a ff" gives {0x0a, 0xff}. A trailing odd digit is ignored.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// On error, records a test failure and returns empty bytes, so the calling test goes on to a
// mismatch that shows what happened.
Bytes encode(const Sketch& s) {
    auto r = qx::encode_sketch(s);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().compact());
    return r.ok() ? *r : Bytes{};
}

// Returns the compact error text, or "(decoded)" on success, so a case that decodes unexpectedly
// fails with a readable value.
std::string decode_error(const Bytes& b) {
    auto r = qx::decode_sketch(b);
    return r.ok() ? std::string("(decoded)") : r.error().compact();
}

// The prefix and header of an uncompressed sketch of the default layout.
const char* kEmptyPrefixAndHeader =
    "02 64000000 03"
    "1c849313 00000001 00000000 00000003"
    "0000000000000001 0000000000000002 3ff0000000000000";

// An empty sketch encodes as the fixed prefix and header plus one 00 payload byte, 47 bytes in
// all. It decodes to a sketch equal to new_sketch(): empty histogram, scale 100, sigfig 3.
TEST(Sketch, EmptySketchBytes) {
    Bytes expected = from_hex(std::string(kEmptyPrefixAndHeader) + "00");
    Bytes got = encode(qx::new_sketch());
    ASSERT_EQ(got.size(), 47u);
    EXPECT_EQ(got, expected);

    auto back = qx::decode_sketch(got);
    ASSERT_TRUE(back.ok()) << back.error().compact();
    EXPECT_TRUE(back->histogram.empty());
    EXPECT_EQ(back->scale, 100.0);
    EXPECT_EQ(back->sigfig, 3);
    EXPECT_EQ(*back, qx::new_sketch());
}

TEST(Sketch, WorkedCountsWithZeroRun) {
    Sketch s = qx::new_sketch();
    qx::record_value(s, 1.0);
    qx::record_value(s, 1.5);
    // At scale 100, 1.0 and 1.5 are stored as the integers 100 and 150.
    EXPECT_EQ(s.histogram.count_at_value(100), 1u);
    EXPECT_EQ(s.histogram.count_at_value(150), 1u);
    // 100 zeros (-100 → 199 = c7 01), 1 (02), 49 zeros (-49 → 97 = 61), 1 (02).
    Bytes expected = from_hex(
        "02 64000000 03"
        "1c849313 00000005 00000000 00000003"
        "0000000000000001 0000000000000002 3ff0000000000000"
        "c701 02 61 02");
    // The header's length field now reads 5, for the five payload bytes c7 01 02 61 02; the empty
    // sketch had 1, for its single 00.
    EXPECT_EQ(encode(s), expected);
}

TEST(Sketch, RecordingRoundsHalvesAwayFromZeroAndSaturates) {
    struct Case {
        double x;
        uint64_t stored;
    };
    // Recording multiplies by the scale of 100 and rounds half away from zero. So 0.005 stores 1,
    // 0.004 stores 0, 0.015 stores 2 and 12.34 stores 1234. Negative zero stores 0, and 1e300
    // saturates at the largest uint64.
    const Case cases[] = {
        {0.005, 1},
        {0.004, 0},
        {0.0, 0},
        {-0.0, 0},
        {0.015, 2},
        {12.34, 1234},
        {1e300, std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& c : cases) {
        Sketch s = qx::new_sketch();
        qx::record_value(s, c.x);
        EXPECT_EQ(s.histogram.total_count(), 1u) << c.x;
        EXPECT_EQ(s.histogram.count_at_value(c.stored), 1u) << c.x;
        // Comparing bucket starts instead of raw values allows for the saturated case: the stored
        // maximum only needs to share uint64 max's bucket.
        EXPECT_EQ(s.histogram.lowest_equivalent(s.histogram.max_value()),
                  s.histogram.lowest_equivalent(c.stored))
            << c.x;
    }
}

// A default Histogram starts with highest trackable 2. It widens its range only when a value falls
// outside the slots it already holds. Here 5000 raises the top to 8191, and uint64 max raises it
// to the full range.
TEST(Sketch, HistogramGrowsItsRangeAndKeepsThreeDigits) {
    Histogram h;
    EXPECT_EQ(h.highest_trackable(), 2u);
    h.record(1999);  // inside the first 2048 unit-wide slots: no growth
    EXPECT_EQ(h.highest_trackable(), 2u);
    h.record(5000);
    EXPECT_EQ(h.highest_trackable(), 8191u);
    h.record(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(h.highest_trackable(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(h.total_count(), 3u);
    // Every value lies in a bucket no wider than a thousandth of it.
    for (uint64_t v : {uint64_t{2047}, uint64_t{2048}, uint64_t{123456789}, uint64_t{1} << 62}) {
        uint64_t lo = h.lowest_equivalent(v), hi = h.highest_equivalent(v);
        EXPECT_LE(lo, v);
        EXPECT_GE(hi, v);
        // The bound is relative: for 123456789, a bucket may span at most about 123456.8 values.
        EXPECT_LE(static_cast<double>(hi - lo), static_cast<double>(v) / 1000.0);
        // Both ends of a bucket map to one index, and that index's value is the bucket's low end.
        // So value_at_index undoes index_of at bucket starts.
        EXPECT_EQ(h.index_of(lo), h.index_of(hi));
        EXPECT_EQ(h.value_at_index(h.index_of(v)), lo);
    }
}

TEST(Sketch, QuantilesInTheColumnsUnit) {
    Sketch s = qx::new_sketch();
    for (int i = 1; i <= 100; ++i) qx::record_value(s, i);  // 100 .. 10000 hundredths
    // Quantiles come back divided by the scale: the median of 1..100 is near 50 in the column's
    // unit, not 5000 hundredths.
    EXPECT_NEAR(qx::sketch_quantile(s, 0.5), 50.0, 0.05);
    EXPECT_NEAR(qx::sketch_quantile(s, 0.99), 99.0, 0.1);
    EXPECT_NEAR(qx::sketch_quantile(s, 1.0), 100.0, 0.1);
    // Quantile 0 gives the smallest value recorded. An empty sketch reads 0 for any quantile.
    EXPECT_NEAR(qx::sketch_quantile(s, 0.0), 1.0, 0.001);
    EXPECT_EQ(qx::sketch_quantile(qx::new_sketch(), 0.5), 0.0);
}

// The size limit comes before the tag check: the 65537-byte blob of zeros fails on its size, not
// on its zero tag. Six bytes is the least that passes the length check, and the histogram starts
// after them.
TEST(Sketch, DecodeChecksInOrder) {
    Bytes valid = encode(qx::new_sketch());
    Bytes long_blob(65537, 0);
    Bytes max_blob(65536, 0);
    // Tag 2 lets the maximal blob reach the histogram deserialiser, where its zero cookie fails.
    max_blob[0] = 2;
    Bytes bad_tag = valid;
    bad_tag[0] = 1;
    // Tag 2 with four more bytes, one short of the six the prefix needs.
    Bytes five = {2, 100, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    const Case cases[] = {
        {"too long", long_blob, "sketch bytes too long (65537 > 65536)"},
        // 65,536 bytes pass the size check and fail later, in the deserialiser.
        {"exactly the limit", max_blob, "sketch deserialise failed: unknown cookie 0x00000000"},
        {"too short", five, "sketch bytes too short (5 < 6)"},
        {"empty", {}, "sketch bytes too short (0 < 6)"},
        {"format tag", bad_tag, "unsupported sketch format tag 0x01"},
        {"tag ff", Bytes{0xff, 0, 0, 0, 0, 0}, "unsupported sketch format tag 0xff"},
        {"no histogram", Bytes{2, 100, 0, 0, 0, 3}, "sketch deserialise failed: truncated cookie (0 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.name;
}

TEST(Sketch, ZeroScaleReadsAsHundred) {
    Bytes b = encode(qx::new_sketch());
    // Zeroing the four scale bytes makes the stored scale 0, which decodes as 100.
    std::memset(b.data() + 1, 0, 4);
    auto s = qx::decode_sketch(b);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->scale, 100.0);

    Sketch odd = qx::new_sketch();
    odd.scale = 7.9;  // the fraction is dropped when stored
    odd.sigfig = 2;
    // The round trip shows that scale and sigfig are carried in the bytes rather than reset to the
    // defaults.
    auto back = qx::decode_sketch(encode(odd));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->scale, 7.0);
    EXPECT_EQ(back->sigfig, 2);
}

TEST(Sketch, ScaleFieldSaturates) {
    struct Case {
        double scale;
        const char* field;
    };
    // The four-byte scale field is little-endian and clamps. Negatives and NaN become 0, 5e9 is
    // past the uint32 range and becomes ffffffff, and 1000 is e8 03 00 00.
    const Case cases[] = {{-5.0, "00000000"}, {5e9, "ffffffff"}, {NAN, "00000000"}, {1000.0, "e8030000"}};
    for (const auto& c : cases) {
        Sketch s = qx::new_sketch();
        s.scale = c.scale;
        Bytes b = encode(s);
        EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 5), from_hex(c.field)) << c.scale;
    }
}

// Draws up to 400 values spread log-uniformly from 10^-3 to 10^9. A 30% chance of repeating the
// previous value gives some buckets counts above one. A repeat before any draw re-records 0.
Sketch random_sketch(std::mt19937_64& rng) {
    Sketch s = qx::new_sketch();
    std::uniform_int_distribution<int> n(0, 400);
    std::uniform_real_distribution<double> exp10(-3, 9);
    std::bernoulli_distribution repeat(0.3);
    double last = 0;
    int values = n(rng);
    for (int i = 0; i < values; ++i) {
        double x = repeat(rng) ? last : std::pow(10.0, exp10(rng));
        qx::record_value(s, x);
        last = x;
    }
    return s;
}

// The round trip is checked both ways: the decoded sketch equals the original, and re-encoding it
// gives the same bytes.
TEST(Sketch, RandomHistogramsSurviveEncodeAndDecode) {
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 300; ++round) {
        Sketch s = random_sketch(rng);
        Bytes b = encode(s);
        auto back = qx::decode_sketch(b);
        ASSERT_TRUE(back.ok()) << back.error().compact();
        ASSERT_EQ(*back, s) << "round " << round;
        EXPECT_EQ(encode(*back), b);
    }
}

// Every strict prefix of a valid encoding, from empty up to one byte short, must fail to decode.
TEST(Sketch, EveryTruncationIsRejected) {
    std::mt19937_64 rng(7);
    Sketch s = random_sketch(rng);
    qx::record_value(s, 1e12);  // a count far out, so the payload holds long varints
    Bytes b = encode(s);
    for (size_t len = 0; len < b.size(); ++len) {
        Bytes cut(b.begin(), b.begin() + static_cast<long>(len));
        EXPECT_FALSE(qx::decode_sketch(cut).ok()) << "length " << len;
    }
}

// Each patch overwrites the header field that its expected message names, at its offset in the
// empty sketch's bytes: cookie at 6, payload length at 10, index offset at 14, digits at 18,
// lowest at 22, highest at 30.
TEST(Sketch, CorruptHistogramsGiveErrors) {
    Bytes base = encode(qx::new_sketch());
    // with copies the base and overwrites bytes from offset on; append adds bytes at the end.
    auto with = [&](size_t offset, std::string_view hex) {
        Bytes b = base;
        Bytes patch = from_hex(hex);
        std::copy(patch.begin(), patch.end(), b.begin() + static_cast<long>(offset));
        return b;
    };
    auto append = [](Bytes b, std::string_view hex) {
        Bytes extra = from_hex(hex);
        b.insert(b.end(), extra.begin(), extra.end());
        return b;
    };
    const std::string prefix = "sketch deserialise failed: ";
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    const Case cases[] = {
        {"unknown cookie", with(6, "1c849312"), prefix + "unknown cookie 0x1c849312"},
        {"payload longer than present", with(10, "00000002"),
         prefix + "payload length 2 exceeds the 1 bytes present"},
        {"trailing bytes", append(base, "00"), prefix + "1 unexpected bytes after the payload"},
        {"offset", with(14, "00000001"), prefix + "unsupported normalising index offset 1"},
        {"digits", with(18, "00000006"), prefix + "significant value digits 6 out of range 0 to 5"},
        {"lowest zero", with(22, "0000000000000000"), prefix + "lowest discernible value must be at least 1"},
        {"highest too low", with(30, "0000000000000001"),
         prefix + "highest trackable value 1 is below twice the lowest 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.name;

    // A highest value of 2 covers 2048 counts. Payload: a zero run of 2048
    // (zigzag 4095 = ff 1f), then a count of 1 at index 2048.
    Bytes beyond = with(10, "00000003");
    // Drops the empty encoding's single 00 payload byte, so the three bytes appended match the
    // length field of 3.
    beyond.pop_back();
    beyond = append(beyond, "ff1f02");
    EXPECT_EQ(decode_error(beyond), prefix + "count at index 2048 beyond the 2048 counts of the range");
    // A zero run past the end of the range.
    Bytes run = with(10, "00000002");
    run.pop_back();
    run = append(run, "811f");  // zigzag 3969 = -1985: a run within the range is fine
    EXPECT_TRUE(qx::decode_sketch(run).ok()) << decode_error(run);
    Bytes long_run = with(10, "00000002");
    long_run.pop_back();
    long_run = append(long_run, "8120");  // zigzag 4097 = -2049
    // Here 2049 zeros starting at index 0 would pass index 2047, the last of the range.
    EXPECT_EQ(decode_error(long_run),
              prefix + "zero run of 2049 at index 0 passes the 2048 counts of the range");
    // A varint cut short inside the payload.
    Bytes cut = with(10, "00000001");
    // The length is 1 and the only payload byte is 0x80. Its continuation bit promises another
    // byte that is not there.
    cut.back() = 0x80;
    EXPECT_EQ(decode_error(cut), prefix + "truncated varint at payload byte 1");
}

TEST(Sketch, NineByteVarintCarriesTheTopBits) {
    // The largest count the format carries, i64 max: zigzag u64 max - 1, nine bytes.
    Histogram h;
    // The count sits at value 5, inside the first unit-wide slots, so it lands at index 5 after
    // five zero counts.
    h.record(5, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    auto enc = qx::encode_histogram_v2(h);
    ASSERT_TRUE(enc.ok());
    // Payload: 5 zeros (zigzag 9), then the count.
    Bytes payload(enc->begin() + 40, enc->end());
    EXPECT_EQ(payload, from_hex("09 feffffffffffffff ff"));
    auto back = qx::decode_histogram_v2(*enc);
    ASSERT_TRUE(back.ok()) << back.error().compact();
    EXPECT_EQ(*back, h);

    // One more count passes i64 max, which the format cannot carry. So both the bare encoder and
    // encode_sketch fail, and the sketch error carries the serialise prefix.
    h.record(5, 1);  // now above i64 max
    auto over = qx::encode_histogram_v2(h);
    ASSERT_FALSE(over.ok());
    Sketch s;
    s.histogram = h;
    auto failed = qx::encode_sketch(s);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message().rfind("sketch serialise failed: ", 0), 0u) << failed.error().message();
}

// The compressed form: cookie, length, zlib stream; optionally a wrong
// length or a stream cut short by `cut` bytes.
Bytes compress_v2(const Bytes& v2, bool break_length = false, size_t cut = 0) {
    // compressBound sizes a buffer that can hold any result. compress then lowers cap to the bytes
    // written, and cut trims that many bytes to cut the stream short.
    uLongf cap = compressBound(static_cast<uLong>(v2.size()));
    Bytes z(cap);
    EXPECT_EQ(compress(z.data(), &cap, v2.data(), static_cast<uLong>(v2.size())), Z_OK);
    z.resize(cap - cut);
    // The four cookie bytes of the compressed form, then the stream length big-endian, high byte
    // first.
    Bytes out = {0x1c, 0x84, 0x93, 0x14};
    uint32_t len = static_cast<uint32_t>(z.size()) + (break_length ? 1 : 0);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(len >> shift));
    out.insert(out.end(), z.begin(), z.end());
    return out;
}

TEST(Sketch, CompressedCookieDecodes) {
    std::mt19937_64 rng(99);
    Sketch s = random_sketch(rng);
    Bytes plain = encode(s);
    // The first 6 bytes are the sketch prefix. v2 is the uncompressed histogram after it, and blob
    // wraps v2 compressed behind the same prefix.
    Bytes v2(plain.begin() + 6, plain.end());
    Bytes blob(plain.begin(), plain.begin() + 6);
    Bytes comp = compress_v2(v2);
    blob.insert(blob.end(), comp.begin(), comp.end());
    auto back = qx::decode_sketch(blob);
    ASSERT_TRUE(back.ok()) << back.error().compact();
    EXPECT_EQ(*back, s);

    const std::string prefix = "sketch deserialise failed: ";
    // Truncated stream, wrong length, nested compression, garbage.
    Bytes truncated(plain.begin(), plain.begin() + 6);
    Bytes cut_stream = compress_v2(v2, false, 3);
    truncated.insert(truncated.end(), cut_stream.begin(), cut_stream.end());
    EXPECT_EQ(decode_error(truncated), prefix + "compressed payload ends before its stream does");

    Bytes wrong_len(plain.begin(), plain.begin() + 6);
    Bytes bad = compress_v2(v2, true);
    wrong_len.insert(wrong_len.end(), bad.begin(), bad.end());
    // A length one larger than the stream fails with a message containing "does not match"; only
    // that phrase is checked.
    EXPECT_NE(decode_error(wrong_len).find("does not match"), std::string::npos);

    Bytes nested(plain.begin(), plain.begin() + 6);
    // Compressing the compressed form inflates to bytes that are compressed again rather than a V2
    // encoding, so decoding rejects it.
    Bytes twice = compress_v2(comp);
    nested.insert(nested.end(), twice.begin(), twice.end());
    EXPECT_EQ(decode_error(nested), prefix + "compressed payload does not hold a V2 encoding");

    // Four bytes that are not a zlib stream. Only the message prefix is checked, since the rest
    // comes from the inflater.
    Bytes garbage = from_hex("02 64000000 03 1c849314 00000004 deadbeef");
    EXPECT_EQ(decode_error(garbage).rfind(prefix + "invalid compressed payload", 0), 0u);
}

TEST(Sketch, CompressedBombIsRefused) {
    // 2 MiB of zeros compress to well under the size limit but would inflate past the 1048576-byte
    // cap, so decoding refuses them.
    Bytes zeros(2 << 20, 0);
    Bytes blob = from_hex("02 64000000 03");
    Bytes comp = compress_v2(zeros);
    ASSERT_LT(comp.size(), qx::kSketchMaxBytes - 6);
    blob.insert(blob.end(), comp.begin(), comp.end());
    EXPECT_EQ(decode_error(blob),
              "sketch deserialise failed: compressed payload inflates beyond 1048576 bytes");
}

TEST(Sketch, RandomCorruptionNeverCrashes) {
    std::mt19937_64 rng(4242);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 2000; ++round) {
        Sketch s = random_sketch(rng);
        Bytes b = encode(s);
        std::uniform_int_distribution<size_t> pos(0, b.size() - 1);
        // Each round overwrites one to four bytes. Any result is accepted except a crash, and a
        // sketch that decodes must also go through encode_sketch.
        int flips = 1 + round % 4;
        for (int i = 0; i < flips; ++i) b[pos(rng)] = static_cast<uint8_t>(byte(rng));
        auto r = qx::decode_sketch(b);
        if (r.ok()) {
            // Whatever decodes re-encodes within the size limit.
            (void)qx::encode_sketch(*r);
        }
    }
}

TEST(Sketch, MergeAddsCountsAndGrowsTheTarget) {
    Sketch a = qx::new_sketch(), b = qx::new_sketch();
    qx::record_value(a, 1.0);
    qx::record_value(b, 1.0);
    qx::record_value(b, 1e6);
    b.scale = 10;  // the target keeps its own scale and sigfig
    b.sigfig = 1;
    // merge_sketch adds b's counts into a. At a's scale of 100, the 1e6 recorded in b is the value
    // 100000000 counted below.
    ASSERT_TRUE(qx::merge_sketch(a, b).ok());
    EXPECT_EQ(a.scale, 100.0);
    EXPECT_EQ(a.sigfig, 3);
    EXPECT_EQ(a.histogram.total_count(), 3u);
    EXPECT_EQ(a.histogram.count_at_value(100), 2u);
    EXPECT_EQ(a.histogram.count_at_value(100000000), 1u);
    // Grown for an addend, the range's top is the addend's largest value.
    EXPECT_EQ(a.histogram.highest_trackable(), b.histogram.highest_equivalent(100000000));
    Sketch small = qx::new_sketch(), fifty = qx::new_sketch();
    qx::record_value(small, 1.0);
    qx::record_value(fifty, 50.0);  // 5000, in the 4-wide slots from 4096: top 5003
    ASSERT_TRUE(qx::merge_sketch(small, fifty).ok());
    const Bytes bytes = encode(small);
    ASSERT_GE(bytes.size(), 6u + 32);
    // Bytes 30 to 37 hold the highest trackable value, big-endian: 138b is 5003.
    Bytes header(bytes.begin() + 6 + 24, bytes.begin() + 6 + 32);
    EXPECT_EQ(header, from_hex("000000000000138b"));

    // Merging an empty sketch changes nothing; merging into an empty one copies.
    Sketch before = a;
    ASSERT_TRUE(qx::merge_sketch(a, qx::new_sketch()).ok());
    EXPECT_EQ(a, before);
    Sketch empty = qx::new_sketch();
    ASSERT_TRUE(qx::merge_sketch(empty, a).ok());
    EXPECT_EQ(empty.histogram.total_count(), 3u);
    EXPECT_EQ(empty.histogram.count_at_value(100), 2u);
}

TEST(Sketch, MergeOfAnotherLayoutReRecordsValues) {
    auto other = Histogram::with_bounds(1, 2, 1);
    ASSERT_TRUE(other.ok());
    other->record(12345, 4);
    Histogram h;
    // add re-records another layout's counts at each bucket's value, so the four counts at 12345
    // land at other's lowest equivalent of 12345.
    h.add(*other);
    EXPECT_EQ(h.total_count(), 4u);
    EXPECT_EQ(h.count_at_value(other->lowest_equivalent(12345)), 4u);
}

TEST(Sketch, DecodedOtherLayoutsWork) {
    struct Case {
        uint64_t lowest, highest;
        uint8_t digits;
    };
    // The bounds include zero digits and a top of 2^40; each must encode and decode to an equal
    // histogram.
    const Case cases[] = {{1, 2, 0}, {1, 1000, 1}, {1000, 1000000, 2}, {1, uint64_t{1} << 40, 5}};
    for (const auto& c : cases) {
        auto h = Histogram::with_bounds(c.lowest, c.highest, c.digits);
        ASSERT_TRUE(h.ok()) << h.error().compact();
        h->record(c.lowest * 3, 2);
        h->record(c.highest / 2, 1);
        auto enc = qx::encode_histogram_v2(*h);
        ASSERT_TRUE(enc.ok());
        auto back = qx::decode_histogram_v2(*enc);
        ASSERT_TRUE(back.ok()) << back.error().compact();
        EXPECT_EQ(*back, *h);
    }
}


// The counts a histogram serialises and the used length follow every way its
// counts change: the stored payload equals one written count by count.
TEST(Sketch, SerialisedCountsFollowEveryChange) {
    // Zero runs and ZigZag LEB128 counts, from count_at_index alone.
    const auto payload_by_count = [](const Histogram& h) {
        // Trims trailing zero counts to get the used length the histogram should report.
        size_t used = h.logical_length();
        while (used > 0 && h.count_at_index(used - 1) == 0) --used;
        Bytes out;
        const auto put = [&](uint64_t v) {
            // LEB128: seven bits per byte, low bits first, with the high bit set on every byte but
            // the last.
            for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
            out.push_back(static_cast<uint8_t>(v));
        };
        // A histogram with no counts writes a single 00, as in the empty sketch.
        if (used == 0) out.push_back(0);
        for (size_t i = 0; i < used;) {
            size_t end = i;
            while (h.count_at_index(end) == 0) ++end;
            if (end > i) {
                // A run of n zeros is written as the zigzag of -n, which is 2n - 1; for example,
                // 100 zeros become 199. A lone zero is written as a count of 0 instead.
                put(end - i > 1 ? 2 * (end - i) - 1 : 0);
                i = end;
                continue;
            }
            // Counts are zigzag-encoded as twice the count, so 1 becomes 02.
            put(2 * h.count_at_index(i++));
        }
        return std::make_pair(used, out);
    };
    struct Case {
        const char* name;
        void (*change)(Histogram&);
    };
    const Case cases[] = {
        {"empty", [](Histogram&) {}},
        {"counts on both sides of word edges",
         [](Histogram& h) {
             // Counts of i + 1 at indexes on either side of multiples of 64. Index 2048 lies past
             // the 2048 counts of the default range, so recording there grows it.
             for (size_t i : {0, 63, 64, 127, 128, 1000, 2047, 2048}) h.record(Histogram().value_at_index(i), i + 1);
         }},
        {"the last count set back to zero",
         [](Histogram& h) {
             h.record(Histogram().value_at_index(5), 2);
             h.record(Histogram().value_at_index(700), 3);
             // Zeroing the last count must shrink the used length back to end at index 5.
             h.set_count_at_index(700, 0);
         }},
        {"every count set back to zero",
         [](Histogram& h) {
             h.record(Histogram().value_at_index(64), 1);
             h.set_count_at_index(64, 0);
         }},
        {"a count between others set to zero",
         [](Histogram& h) {
             for (size_t i = 60; i < 70; ++i) h.record(Histogram().value_at_index(i), 1);
             h.set_count_at_index(64, 0);
         }},
        {"added, same layout, into a grown range",
         [](Histogram& h) {
             h.record(Histogram().value_at_index(3), 1);
             Histogram other;
             other.record(Histogram().value_at_index(3), 4);
             other.record(5'000'000, 2);
             other.record(Histogram().value_at_index(130), 1);
             h.add(other);
         }},
        {"added from another layout",
         [](Histogram& h) {
             auto other = Histogram::with_bounds(1, 2, 1);
             other->record(12345, 4);
             other->record(7, 1);
             h.add(*other);
         }},
        {"a copy changed after copying",
         [](Histogram& h) {
             Histogram first;
             first.record(Histogram().value_at_index(200), 1);
             h = first;
             h.record(Histogram().value_at_index(100), 2);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Histogram h;
        c.change(h);
        const auto [used, want] = payload_by_count(h);
        // used_length must match the length trimmed from the counts after each kind of change.
        EXPECT_EQ(h.used_length(), used);
        auto enc = qx::encode_histogram_v2(h);
        ASSERT_TRUE(enc.ok());
        // The bytes after the 40 header bytes must equal the count-by-count rendering.
        EXPECT_EQ(Bytes(enc->begin() + 40, enc->end()), want);
        // Decoding sets the counts one by one: it serialises the same again.
        auto back = qx::decode_histogram_v2(*enc);
        ASSERT_TRUE(back.ok()) << back.error().compact();
        auto again = qx::encode_histogram_v2(*back);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *enc);
    }
}
}  // namespace

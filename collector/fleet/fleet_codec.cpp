/*
 * Hand-written Protobuf wire-format encoding of outgoing CollectorMessage payloads and decoding of
 * incoming ServerMessage bodies. Encoding appends to a caller's string through Writer; one put
 * overload per message type writes fields by number and skips proto3 default values, and
 * Writer::message frames nested messages by patching the length after the body. Decoding walks an
 * Input range with decode_fields, which hands each key to a per-message lambda returning Got and
 * skips whatever the lambda marks Unknown, up to kMaxDecodeDepth. A failure unwinds through
 * Failure, each level appending its field name, into one error text.
 */
#include "collector/fleet/fleet_codec.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/text.hpp"

namespace qx::collector {

namespace {

// ---------------------------------------------------------------- encoding

enum Wire : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Bytes a varint takes, one per 7 bits: 127 needs 1, 128 needs 2 and 300 needs 2.
size_t varint_size(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Holds only a reference to the caller's string, which must outlive it; nothing is ever cleared or
// overwritten except the length placeholder in message.
class Writer {
public:
    explicit Writer(std::string& out) : b_(out) {}

    // Little-endian base 128: low 7 bits first, high bit set on every byte but the last. Example:
    // 300 is written as 0xAC 0x02.
    void varint(uint64_t v) {
        while (v >= 0x80) {
            b_.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        b_.push_back(static_cast<char>(v));
    }
    // The key packs field number and wire type: field 14 with kLen is (14 << 3) | 2 = 114, one
    // byte.
    void key(uint32_t field, Wire wire) { varint((uint64_t{field} << 3) | wire); }

    // Singular scalars: written only when not the default.
    void i64(uint32_t f, int64_t v) {
        // A negative value is written as its two's-complement uint64, so it always takes 10 bytes.
        if (v != 0) i64_always(f, v);
    }
    void u64(uint32_t f, uint64_t v) {
        if (v != 0) {
            key(f, kVarint);
            varint(v);
        }
    }
    void dbl(uint32_t f, double v) {
        if (v != 0.0) dbl_always(f, v);  // NaN is unequal to 0, negative zero equal
    }
    void text(uint32_t f, const std::string& v) {
        if (!v.empty()) text_always(f, v);
    }
    // Bytes are copied as they are, with no UTF-8 check.
    void bytes(uint32_t f, const std::string& v) {
        if (v.empty()) return;
        key(f, kLen);
        varint(v.size());
        b_.append(v);
    }

    // Oneof members: always written once set.
    void i64_always(uint32_t f, int64_t v) {
        key(f, kVarint);
        varint(static_cast<uint64_t>(v));
    }
    void dbl_always(uint32_t f, double v) {
        key(f, kFixed64);
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        fixed(bits, 8);
    }
    void flt_always(uint32_t f, float v) {
        key(f, kFixed32);
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        fixed(bits, 4);
    }
    void text_always(uint32_t f, const std::string& v) {
        key(f, kLen);
        // The length written is that of the text actually appended: invalid UTF-8 is first
        // converted by lossy_utf8, whose output may differ in size from the input.
        if (text::valid_utf8(v)) {
            varint(v.size());
            b_.append(v);
        } else {
            std::string fixed_text = text::lossy_utf8(v);
            varint(fixed_text.size());
            b_.append(fixed_text);
        }
    }

    void packed_doubles(uint32_t f, const google::protobuf::RepeatedField<double>& v) {
        if (v.empty()) return;
        key(f, kLen);
        // Packed repeated doubles: one length of 8 bytes per element, e.g. 3 values give a length
        // of 24, then each value's raw IEEE bits.
        varint(uint64_t{8} * static_cast<uint64_t>(v.size()));
        for (double d : v) {
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            fixed(bits, 8);
        }
    }

    // A length-delimited nested message written by `body`. One byte is kept
    // for the length; a longer length shifts the body once.
    template <typename Body>
    void message(uint32_t f, Body&& body) {
        key(f, kLen);
        const size_t at = b_.size();
        b_.push_back('\0');
        body();
        const size_t len = b_.size() - at - 1;
        const size_t n = varint_size(len);
        // Example: a 200-byte body needs a 2-byte varint, so one byte is inserted after the
        // placeholder and the body moves right by one; then 0xC8 0x01 is written at `at`.
        if (n > 1) b_.insert(at + 1, n - 1, '\0');
        uint64_t v = len;
        for (size_t i = 0; i < n; ++i, v >>= 7)
            b_[at + i] = static_cast<char>((v & 0x7F) | (i + 1 < n ? 0x80 : 0));
    }

private:
    void fixed(uint64_t bits, int n) {
        char tmp[8];
        // Fixed-width values are stored lowest byte first, whatever the host's byte order.
        for (int i = 0; i < n; ++i) tmp[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        b_.append(tmp, static_cast<size_t>(n));
    }

    std::string& b_;
};

// A oneof member is written even when zero or empty, so the receiver can still tell which member
// was set; an unset oneof writes nothing.
void put(Writer& w, const pb::TypedValue& m) {
    switch (m.value_case()) {
    case pb::TypedValue::kInt: w.i64_always(1, m.int_()); break;
    case pb::TypedValue::kReal: w.dbl_always(2, m.real()); break;
    case pb::TypedValue::kText: w.text_always(3, m.text()); break;
    case pb::TypedValue::VALUE_NOT_SET: break;
    }
}

void put(Writer& w, const pb::Hello& m) {
    w.text(1, m.collector_id());
    w.text(2, m.hostname());
    w.text(3, m.version());
}

void put(Writer& w, const pb::ExtraValue& m) {
    w.text(1, m.name());
    switch (m.value_case()) {
    case pb::ExtraValue::kInt: w.i64_always(2, m.int_()); break;
    case pb::ExtraValue::kReal: w.dbl_always(3, m.real()); break;
    case pb::ExtraValue::kText: w.text_always(4, m.text()); break;
    case pb::ExtraValue::VALUE_NOT_SET: break;
    }
}

void put(Writer& w, const pb::Reading& m) {
    w.i64(1, m.timestamp());
    w.text(2, m.hostname());
    w.dbl(3, m.cpu_usage());
    w.u64(4, m.cpu_count());
    w.u64(5, m.mem_total());
    w.u64(6, m.mem_used());
    w.u64(7, m.disk_total());
    w.u64(8, m.disk_used());
    w.dbl(9, m.load_1());
    w.dbl(10, m.load_5());
    w.dbl(11, m.load_15());
    w.u64(12, m.uptime_secs());
    w.text(13, m.domain());
    // Each repeated entry is its own length-delimited field 14, in list order.
    for (const auto& e : m.extra()) w.message(14, [&] { put(w, e); });
}

void put(Writer& w, const pb::ReadingBatch& m) {
    for (const auto& r : m.readings()) w.message(1, [&] { put(w, r); });
    w.i64(2, m.cursor());
}

void put(Writer& w, const pb::CommandResult& m) {
    w.text(1, m.command_id());
    w.text(2, m.outcome());
}

void put(Writer& w, const pb::RenewalCsr& m) {
    w.text(1, m.command_id());
    w.text(2, m.csr_pem());
}

void put(Writer& w, const pb::MomentsSummary& m) {
    w.u64(1, m.count());
    w.dbl(2, m.mean());
    w.dbl(3, m.m2());
    w.dbl(4, m.min());
    w.dbl(5, m.max());
    w.bytes(6, m.sketch());
}

void put(Writer& w, const pb::OccupiedEntry& m) {
    // Submessages are written only when present, as proto3 omits an absent message field.
    if (m.has_value()) w.message(1, [&] { put(w, m.value()); });
    w.i64(2, m.ms());
}

void put(Writer& w, const pb::StateSummary& m) {
    w.u64(1, m.count());
    if (m.has_first()) w.message(2, [&] { put(w, m.first()); });
    if (m.has_last()) w.message(3, [&] { put(w, m.last()); });
    w.u64(4, m.changes());
    w.i64(5, m.first_ts());
    w.i64(6, m.last_ts());
    w.i64(7, m.last_change_ts());
    for (const auto& e : m.occupied()) w.message(8, [&] { put(w, e); });
}

void put(Writer& w, const pb::LastSummary& m) {
    w.u64(1, m.count());
    if (m.has_last()) w.message(2, [&] { put(w, m.last()); });
    w.i64(3, m.last_ts());
}

void put(Writer& w, const pb::BeatColumn& m) {
    w.text(1, m.name());
    switch (m.summary_case()) {
    case pb::BeatColumn::kMoments: w.message(2, [&] { put(w, m.moments()); }); break;
    case pb::BeatColumn::kState: w.message(3, [&] { put(w, m.state()); }); break;
    case pb::BeatColumn::kLast: w.message(4, [&] { put(w, m.last()); }); break;
    case pb::BeatColumn::SUMMARY_NOT_SET: break;
    }
}

void put(Writer& w, const pb::BeatBucket& m) {
    w.text(1, m.domain());
    w.u64(2, m.schema_version());
    w.i64(3, m.bucket_start());
    w.i64(4, m.bucket_end());
    w.u64(5, m.observed_count());
    for (const auto& c : m.columns()) w.message(6, [&] { put(w, c); });
}

void put(Writer& w, const pb::SummaryBeat& m) {
    for (const auto& b : m.buckets()) w.message(1, [&] { put(w, b); });
    w.i64(2, m.cursor());
}

void put(Writer& w, const pb::HistoryRow& m) {
    w.i64(1, m.timestamp());
    w.packed_doubles(2, m.values());
}

void put(Writer& w, const pb::LiveHistory& m) {
    w.text(1, m.domain());
    // Repeated strings use text_always, so an empty column name still produces an entry and the
    // column count is kept.
    for (const auto& c : m.columns()) w.text_always(2, c);
    for (const auto& r : m.rows()) w.message(3, [&] { put(w, r); });
}

void put(Writer& w, const pb::LiveValue& m) {
    w.text(1, m.name());
    switch (m.value_case()) {
    case pb::LiveValue::kFloat: w.flt_always(2, m.float_()); break;
    case pb::LiveValue::kInt: w.i64_always(3, m.int_()); break;
    case pb::LiveValue::kText: w.text_always(4, m.text()); break;
    case pb::LiveValue::VALUE_NOT_SET: break;
    }
}

void put(Writer& w, const pb::LiveDomain& m) {
    w.text(1, m.domain());
    w.i64(2, m.timestamp());
    for (const auto& v : m.values()) w.message(3, [&] { put(w, v); });
}

void put(Writer& w, const pb::Heartbeat& m) {
    w.i64(1, m.at_ms());
    for (const auto& d : m.domains()) w.message(2, [&] { put(w, d); });
}

void put(Writer& w, const pb::Goodbye& m) {
    w.i64(1, m.at_ms());
    w.text(2, m.reason());
}

// ---------------------------------------------------------------- decoding

struct Input {
    // Unread bytes are [p, end); each reader advances p only after its bounds check passes.
    const uint8_t* p;
    const uint8_t* end;
    bool done() const { return p >= end; }
    size_t left() const { return static_cast<size_t>(end - p); }
};

// The failure being unwound: the reason, then the enclosing fields' entries
// as each level adds its own (innermost first).
struct Failure {
    std::string reason;
    std::string entries;

    // Both helpers return false so a caller can end with `return f.fail(...)` or `return
    // f.enclose(...)` in one step.
    bool fail(std::string why) {
        reason = std::move(why);
        return false;
    }
    bool enclose(std::string_view entry) {
        entries.append(entry);
        return false;
    }
};

// Handled: the field was consumed; Unknown: left untouched for the caller to skip; Failed: the
// Failure already holds the reason.
enum class Got { Handled, Unknown, Failed };

// Reads at most ten bytes, least significant group first, OR-ing each 7-bit group in at its shift.
bool read_varint(Input& in, uint64_t& v, Failure& f) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (in.done()) return f.fail("buffer underflow: the varint runs past the end");
        const uint8_t b = *in.p++;
        // At shift 63 only one bit is left in a uint64, so the tenth byte may be only 0 or 1; a
        // 0x02 there would be bit 64.
        if (shift == 63 && b > 1) return f.fail("invalid varint: more than 64 bits");
        v |= uint64_t{b & 0x7Fu} << shift;
        if (!(b & 0x80)) return true;
    }
    return f.fail("invalid varint: longer than 10 bytes");
}

bool read_fixed(Input& in, size_t n, Failure& f) {
    // Fixed-width values are only skipped, never read; just their length is checked.
    if (in.left() < n) return f.fail(fmt::format("buffer underflow: {} bytes wanted, {} left", n, in.left()));
    in.p += n;
    return true;
}

bool read_len(Input& in, Input& sub, Failure& f) {
    uint64_t len;
    if (!read_varint(in, len, f)) return false;
    // The length is checked against the remaining bytes before any pointer moves, so `sub` never
    // reaches past `end`.
    if (len > in.left())
        return f.fail(fmt::format("buffer underflow: a length of {} with {} bytes left", len, in.left()));
    sub = Input{in.p, in.p + len};
    in.p += len;
    return true;
}

// A key: its wire type and field number, both checked.
bool read_key(Input& in, uint32_t& field, uint32_t& wire, Failure& f) {
    uint64_t key;
    if (!read_varint(in, key, f)) return false;
    // Keys must fit 32 bits, which leaves 29 bits for the field number after the 3 wire-type bits.
    if (key > 0xFFFF'FFFFu) return f.fail(fmt::format("invalid key {}", key));
    wire = static_cast<uint32_t>(key & 7);
    field = static_cast<uint32_t>(key >> 3);
    // Wire types 6 and 7 are undefined in the wire format; 3 and 4 are the group markers handled
    // by skip_group.
    if (wire == 6 || wire == 7) return f.fail(fmt::format("invalid wire type {}", wire));
    if (field == 0) return f.fail("invalid field number 0");
    return true;
}

bool skip_field(Input& in, uint32_t field, uint32_t wire, int depth, Failure& f);

// The rest of a group opened at `depth` (already counted), up to its end key.
bool skip_group(Input& in, uint32_t field, int depth, Failure& f) {
    // Groups count toward the same nesting limit as messages, so nested unknown groups stop at
    // kMaxDecodeDepth.
    if (depth > kMaxDecodeDepth) return f.fail("nesting too deep");
    while (!in.done()) {
        uint32_t inner, wire;
        if (!read_key(in, inner, wire, f)) return false;
        if (wire == kEndGroup) {
            if (inner != field) return f.fail(fmt::format("mismatched end of group {} (open: {})", inner, field));
            return true;
        }
        if (!skip_field(in, inner, wire, depth, f)) return false;
    }
    return f.fail(fmt::format("buffer underflow: group {} not closed", field));
}

bool skip_field(Input& in, uint32_t field, uint32_t wire, int depth, Failure& f) {
    uint64_t v;
    Input sub{};
    switch (wire) {
    case kVarint: return read_varint(in, v, f);
    case kFixed64: return read_fixed(in, 8, f);
    case kLen: return read_len(in, sub, f);
    case kStartGroup: return skip_group(in, field, depth + 1, f);
    case kFixed32: return read_fixed(in, 4, f);
    // An end-group key met outside any group is malformed.
    case kEndGroup: return f.fail(fmt::format("unexpected end of group {}", field));
    default: return f.fail(fmt::format("invalid wire type {}", wire));
    }
}

// Decodes one message's fields at `depth`; `known(field, wire, in)` handles
// the fields the message knows, anything else is skipped.
template <typename Known>
bool decode_fields(Input in, int depth, Failure& f, Known&& known) {
    // Depth is checked on entry; the top call passes 1 and each nested message adds one.
    if (depth > kMaxDecodeDepth) return f.fail("nesting too deep");
    while (!in.done()) {
        uint32_t field, wire;
        if (!read_key(in, field, wire, f)) return false;
        const Got got = known(field, wire, in);
        if (got == Got::Failed) return false;
        // Unknown fields, including known numbers a lambda declines, are skipped by wire type, so
        // fields this decoder does not know decode without error.
        if (got == Got::Unknown && !skip_field(in, field, wire, depth, f)) return false;
    }
    return true;
}

bool want_wire(uint32_t wire, uint32_t expected, Failure& f) {
    if (wire == expected) return true;
    return f.fail(fmt::format("invalid wire type {} (expected {})", wire, expected));
}

Got varint_field(Input& in, uint32_t wire, uint64_t& v, Failure& f, std::string_view entry) {
    // A failed wire-type check or read adds only this field's name; the enclosing message_field
    // adds its own.
    if (!want_wire(wire, kVarint, f) || !read_varint(in, v, f)) {
        f.enclose(entry);
        return Got::Failed;
    }
    return Got::Handled;
}

Got bytes_field(Input& in, uint32_t wire, std::string* out, bool utf8, Failure& f, std::string_view entry) {
    Input sub{};
    if (!want_wire(wire, kLen, f) || !read_len(in, sub, f)) {
        f.enclose(entry);
        return Got::Failed;
    }
    std::string_view s(reinterpret_cast<const char*>(sub.p), sub.left());
    // Only string fields are checked for UTF-8; bytes fields such as the signed deny list pass
    // `utf8` false and are kept verbatim.
    if (utf8 && !text::valid_utf8(s)) {
        f.fail("invalid UTF-8 in a string field");
        f.enclose(entry);
        return Got::Failed;
    }
    // assign replaces the field, so for a repeated key the last occurrence wins.
    out->assign(s);
    return Got::Handled;
}

// A nested message: its bytes decoded into `*m` (merging with what is there).
template <typename Known>
Got message_field(Input& in, uint32_t wire, int depth, Failure& f, std::string_view entry, Known&& known) {
    Input sub{};
    // The nested bytes are decoded one level deeper; any failure inside has already named the
    // inner field, and this adds the enclosing one.
    if (!want_wire(wire, kLen, f) || !read_len(in, sub, f) || !decode_fields(sub, depth + 1, f, known)) {
        f.enclose(entry);
        return Got::Failed;
    }
    return Got::Handled;
}

// A command body without fields: everything inside is skipped.
auto no_fields() {
    return [](uint32_t, uint32_t, Input&) { return Got::Unknown; };
}

Got string_field(Input& in, uint32_t wire, std::string* out, Failure& f, std::string_view entry) {
    return bytes_field(in, wire, out, true, f, entry);
}

bool decode_command(Input in, int depth, pb::ServerCommand& m, Failure& f) {
    return decode_fields(in, depth, f, [&](uint32_t field, uint32_t wire, Input& r) -> Got {
        constexpr std::string_view cmd = "ServerCommand.command: ";
        const int d = depth;
        switch (field) {
        case 1: return string_field(r, wire, m.mutable_command_id(), f, "ServerCommand.command_id: ");
        // The comma expression first calls mutable_decommission(), which selects that oneof
        // member, then passes the field-less decoder, so the command is marked even when its body
        // is empty.
        case 2: return message_field(r, wire, d, f, cmd, (m.mutable_decommission(), no_fields()));
        case 3: return message_field(r, wire, d, f, cmd, (m.mutable_renew(), no_fields()));
        case 4: {
            auto* b = m.mutable_ca_bundle();
            return message_field(r, wire, d, f, cmd, [&](uint32_t n, uint32_t w, Input& x) -> Got {
                switch (n) {
                case 1: return string_field(x, w, b->mutable_trust_bundle_pem(), f, "CaBundle.trust_bundle_pem: ");
                case 2:
                    return bytes_field(x, w, b->mutable_root_signed_deny_list(), false, f,
                                       "CaBundle.root_signed_deny_list: ");
                case 3:
                    return string_field(x, w, b->mutable_transport_root_pem(), f, "CaBundle.transport_root_pem: ");
                default: return Got::Unknown;
                }
            });
        }
        case 5: {
            auto* b = m.mutable_renewed_cert();
            return message_field(r, wire, d, f, cmd, [&](uint32_t n, uint32_t w, Input& x) -> Got {
                return n == 1 ? string_field(x, w, b->mutable_cert_pem(), f, "RenewedCert.cert_pem: ") : Got::Unknown;
            });
        }
        case 6: {
            auto* b = m.mutable_live_mode();
            return message_field(r, wire, d, f, cmd, [&](uint32_t n, uint32_t w, Input& x) -> Got {
                if (n != 1) return Got::Unknown;
                uint64_t v;
                Got g = varint_field(x, w, v, f, "LiveMode.lease_secs: ");
                // The varint is cut to 32 bits: a lease of 2^32 + 5 decodes as 5.
                if (g == Got::Handled) b->set_lease_secs(static_cast<uint32_t>(v));
                return g;
            });
        }
        case 7: {
            auto* b = m.mutable_local_status();
            return message_field(r, wire, d, f, cmd, [&](uint32_t n, uint32_t w, Input& x) -> Got {
                switch (n) {
                case 1: {
                    uint64_t v;
                    Got g = varint_field(x, w, v, f, "LocalStatus.enabled: ");
                    // Any nonzero varint counts as true.
                    if (g == Got::Handled) b->set_enabled(v != 0);
                    return g;
                }
                case 2: return string_field(x, w, b->mutable_bind(), f, "LocalStatus.bind: ");
                case 3: return string_field(x, w, b->mutable_site_name(), f, "LocalStatus.site_name: ");
                default: return Got::Unknown;
                }
            });
        }
        case 8: {
            auto* b = m.mutable_set_location();
            return message_field(r, wire, d, f, cmd, [&](uint32_t n, uint32_t w, Input& x) -> Got {
                return n == 1 ? string_field(x, w, b->mutable_config_json(), f, "SetLocation.config_json: ")
                              : Got::Unknown;
            });
        }
        case 9: {
            auto* b = m.mutable_set_ping_targets();
            return message_field(r, wire, d, f, cmd, [&](uint32_t n, uint32_t w, Input& x) -> Got {
                return n == 1 ? string_field(x, w, b->mutable_spec(), f, "SetPingTargets.spec: ") : Got::Unknown;
            });
        }
        case 10: return message_field(r, wire, d, f, cmd, (m.mutable_speed_test(), no_fields()));
        case 11: return message_field(r, wire, d, f, cmd, (m.mutable_reboot(), no_fields()));
        case 12: {
            auto* b = m.mutable_update_collector();
            return message_field(r, wire, d, f, cmd, [&](uint32_t n, uint32_t w, Input& x) -> Got {
                return n == 1 ? string_field(x, w, b->mutable_version(), f, "UpdateCollector.version: ")
                              : Got::Unknown;
            });
        }
        default: return Got::Unknown;
        }
    });
}

// Both acknowledgement types carry only accepted_cursor at field 1; the varint is reinterpreted as
// int64, so a ten-byte negative encoding comes back negative.
template <typename Ack>
auto ack_fields(Ack* ack, Failure& f, std::string_view entry) {
    return [ack, &f, entry](uint32_t n, uint32_t w, Input& x) -> Got {
        if (n != 1) return Got::Unknown;
        uint64_t v;
        Got g = varint_field(x, w, v, f, entry);
        if (g == Got::Handled) ack->set_accepted_cursor(static_cast<int64_t>(v));
        return g;
    };
}

}  // namespace

// Bytes are appended to `out` without clearing it, and an unset payload appends nothing. Each
// payload is framed as field 1 to 8 of the outer message.
void encode_collector_message(const pb::CollectorMessage& msg, std::string& out) {
    Writer w(out);
    switch (msg.payload_case()) {
    case pb::CollectorMessage::kHello: w.message(1, [&] { put(w, msg.hello()); }); break;
    case pb::CollectorMessage::kReadingBatch: w.message(2, [&] { put(w, msg.reading_batch()); }); break;
    case pb::CollectorMessage::kCommandResult: w.message(3, [&] { put(w, msg.command_result()); }); break;
    case pb::CollectorMessage::kRenewalCsr: w.message(4, [&] { put(w, msg.renewal_csr()); }); break;
    case pb::CollectorMessage::kSummaryBeat: w.message(5, [&] { put(w, msg.summary_beat()); }); break;
    case pb::CollectorMessage::kLiveHistory: w.message(6, [&] { put(w, msg.live_history()); }); break;
    case pb::CollectorMessage::kHeartbeat: w.message(7, [&] { put(w, msg.heartbeat()); }); break;
    case pb::CollectorMessage::kGoodbye: w.message(8, [&] { put(w, msg.goodbye()); }); break;
    case pb::CollectorMessage::PAYLOAD_NOT_SET: break;
    }
}

// Decoding starts from an empty ServerMessage. If several kinds appear, each mutable_ call
// switches the oneof, so the last one read is kept.
Result<pb::ServerMessage> decode_server_message(std::string_view body) {
    pb::ServerMessage m;
    Failure f;
    const auto* p = reinterpret_cast<const uint8_t*>(body.data());
    constexpr std::string_view kind = "ServerMessage.kind: ";
    const bool ok = decode_fields(Input{p, p + body.size()}, 1, f, [&](uint32_t field, uint32_t wire, Input& r) {
        switch (field) {
        case 1: return message_field(r, wire, 1, f, kind, ack_fields(m.mutable_batch_ack(), f, "BatchAck.accepted_cursor: "));
        case 2: {
            Input sub{};
            // A server command goes to decode_command at depth 2 directly, since that decoder
            // takes the message and its depth rather than a fields callback; a failure adds the
            // kind entry as message_field would.
            if (!want_wire(wire, kLen, f) || !read_len(r, sub, f) || !decode_command(sub, 2, *m.mutable_server_command(), f)) {
                f.enclose(kind);
                return Got::Failed;
            }
            return Got::Handled;
        }
        case 3:
            return message_field(r, wire, 1, f, kind,
                                 ack_fields(m.mutable_summary_ack(), f, "SummaryAck.accepted_cursor: "));
        default: return Got::Unknown;
        }
    });
    // Example: a LiveMode lease_secs sent with wire type 2 yields "LiveMode.lease_secs:
    // ServerCommand.command: ServerMessage.kind: invalid wire type 2 (expected 0)", innermost
    // field first.
    if (!ok) return Error("failed to decode Protobuf message: " + f.entries + f.reason);
    return m;
}

}  // namespace qx::collector

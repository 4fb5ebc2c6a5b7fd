/*
 * Checks the fleet codec against the protobuf wire format. encode_collector_message appends a
 * CollectorMessage's bytes to a string, and decode_server_message turns bytes into a ServerMessage
 * or into an error whose message starts with a fixed prefix. Golden byte cases pin how the encoder
 * handles zeros, negative zeros, packed doubles, invalid UTF-8 and multi-byte lengths. Decode
 * cases pin merging, truncation and the exact error text for malformed input. A seeded generator,
 * Gen, then drives random messages both ways and compares the results with protobuf's generated
 * parser and serialiser.
 */
#include "collector/fleet/fleet_codec.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace qx::collector {
namespace {

// Builds a byte string from ints, each cast to char, so test vectors can be written as hex
// literals.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// Renders bytes as lowercase hex pairs separated by spaces, so a failed comparison shows where two
// encodings differ. For example, the bytes 0x12 0xac become "12 ac".
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out.push_back(' ');
        // c >> 4 picks the high nibble and c & 15 the low one, each indexing the digit table.
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Zero is the proto3 default value, yet a set oneof member must still be written with its value.
TEST(FleetCodec, TypedValueIntZeroAndRealZeroAreWritten) {
    pb::TypedValue tv;
    tv.set_int_(0);
    pb::CollectorMessage probe;
    *probe.mutable_summary_beat()->add_buckets()->add_columns()->mutable_last()->mutable_last() = tv;
    // LastSummary{last = TypedValue{int 0}} -> 12 02 08 00
    std::string enc;
    encode_collector_message(probe, enc);
    // Searched anywhere in the output, since the bytes of the enclosing beat, bucket and column
    // are not pinned here.
    EXPECT_NE(enc.find(bytes({0x12, 0x02, 0x08, 0x00})), std::string::npos) << hex(enc);

    // Switching the oneof to real; a double takes a fixed 8-byte field, so zero appears as eight
    // zero bytes.
    tv.set_real(0.0);
    *probe.mutable_summary_beat()->mutable_buckets(0)->mutable_columns(0)->mutable_last()->mutable_last() = tv;
    enc.clear();
    encode_collector_message(probe, enc);
    EXPECT_NE(enc.find(bytes({0x12, 0x09, 0x11, 0, 0, 0, 0, 0, 0, 0, 0})), std::string::npos) << hex(enc);
}

TEST(FleetCodec, GoldenBytes) {
    struct Case {
        const char* name;
        pb::CollectorMessage msg;
        std::string want;
    };
    std::vector<Case> cases;
    {
        pb::CollectorMessage m;
        auto* mo = m.mutable_summary_beat()->add_buckets()->add_columns()->mutable_moments();
        mo->set_count(1);
        // min and max are negative zero, yet the expected bytes hold only count, so the encoder
        // omits them just as it would omit positive zero.
        mo->set_min(-0.0);
        mo->set_max(-0.0);
        // beat{bucket{column{moments{count 1}}}}
        cases.push_back({"negative zero min and max left out", m,
                         bytes({0x2a, 0x08, 0x0a, 0x06, 0x32, 0x04, 0x12, 0x02, 0x08, 0x01})});
    }
    {
        pb::CollectorMessage m;
        m.mutable_live_history()->add_rows()->set_timestamp(5);
        cases.push_back({"empty HistoryRow carries only its timestamp", m,
                         bytes({0x32, 0x04, 0x1a, 0x02, 0x08, 0x05})});
    }
    {
        pb::CollectorMessage m;
        auto* r = m.mutable_reading_batch()->add_readings();
        r->set_timestamp(1);
        r->set_hostname("h");
        r->set_cpu_count(2);
        cases.push_back({"host reading without fields 13 and 14", m,
                         bytes({0x12, 0x09, 0x0a, 0x07, 0x08, 0x01, 0x12, 0x01, 'h', 0x20, 0x02})});
    }
    {
        pb::CollectorMessage m;
        // Inside a oneof, a float negative zero keeps its sign bit, unlike the min and max that
        // are omitted above.
        m.mutable_heartbeat()->add_domains()->add_values()->set_float_(-0.0f);
        cases.push_back({"oneof float negative zero keeps its sign", m,
                         bytes({0x3a, 0x09, 0x12, 0x07, 0x1a, 0x05, 0x15, 0, 0, 0, 0x80})});
    }
    {
        pb::CollectorMessage m;
        m.mutable_live_history()->add_rows()->add_values(1.0);
        cases.push_back({"packed values", m,
                         bytes({0x32, 0x0c, 0x1a, 0x0a, 0x12, 0x08, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})});
    }
    {
        pb::CollectorMessage m;
        // "a" followed by a lone 0xff byte, which is not valid UTF-8. The encoder writes the three
        // bytes of U+FFFD in its place.
        m.mutable_goodbye()->set_reason(std::string("a\xff", 2));
        cases.push_back({"invalid UTF-8 goes out as U+FFFD", m,
                         bytes({0x42, 0x06, 0x12, 0x04, 'a', 0xef, 0xbf, 0xbd})});
    }
    {
        pb::CollectorMessage m;
        m.mutable_hello();
        cases.push_back({"empty member still written", m, bytes({0x0a, 0x00})});
    }
    // A message with no oneof member set encodes to no bytes at all.
    cases.push_back({"no payload", pb::CollectorMessage{}, ""});
    {
        pb::CollectorMessage m;
        // A negative int64 is sign-extended to 64 bits, so its varint takes the maximum of ten
        // bytes.
        m.mutable_reading_batch()->set_cursor(-1);
        cases.push_back({"negative int64 takes ten bytes", m,
                         bytes({0x12, 0x0b, 0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})});
    }
    for (const auto& c : cases) {
        // out starts with six characters so the test also proves the encoder appends rather than
        // overwrites. substr(6) drops them before comparing.
        std::string out = "prefix";
        encode_collector_message(c.msg, out);
        EXPECT_EQ(hex(out.substr(6)), hex(c.want)) << c.name;
    }
}

// 300 needs a two-byte varint length, so the outcome field takes 1 + 2 + 300 = 303 bytes. 303 also
// needs two length bytes, giving 1 + 2 + 303 = 306 in all. Only the first six bytes, the two
// headers, are compared.
TEST(FleetCodec, LongBodiesGetMultiByteLengths) {
    pb::CollectorMessage m;
    m.mutable_command_result()->set_outcome(std::string(300, 'x'));
    std::string out;
    encode_collector_message(m, out);
    EXPECT_EQ(hex(out.substr(0, 6)), hex(bytes({0x1a, 0xaf, 0x02, 0x12, 0xac, 0x02})));
    EXPECT_EQ(out.size(), 306u);
}

TEST(FleetCodec, DecodesTheEdgeCases) {
    // Only an unknown field: no kind.
    auto r = decode_server_message(bytes({0x22, 0x00}));
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_EQ(r->kind_case(), pb::ServerMessage::KIND_NOT_SET);

    // ServerCommand whose only command is field 13.
    r = decode_server_message(bytes({0x12, 0x05, 0x0a, 0x01, 'c', 0x6a, 0x00}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->server_command().command_id(), "c");
    EXPECT_EQ(r->server_command().command_case(), pb::ServerCommand::COMMAND_NOT_SET);

    // batch_ack then summary_ack: the last member wins.
    r = decode_server_message(bytes({0x0a, 0x02, 0x08, 0x07, 0x1a, 0x02, 0x08, 0x09}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind_case(), pb::ServerMessage::kSummaryAck);
    EXPECT_EQ(r->summary_ack().accepted_cursor(), 9);

    // batch_ack twice: merged, the later value kept.
    r = decode_server_message(bytes({0x0a, 0x02, 0x08, 0x07, 0x0a, 0x02, 0x08, 0x09}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->batch_ack().accepted_cursor(), 9);

    // lease_secs 4,294,967,301 keeps its low 32 bits.
    r = decode_server_message(bytes({0x12, 0x08, 0x32, 0x06, 0x08, 0x85, 0x80, 0x80, 0x80, 0x10}));
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_EQ(r->server_command().live_mode().lease_secs(), 5u);

    // A body-less command with content inside, skipped.
    r = decode_server_message(bytes({0x12, 0x04, 0x12, 0x02, 0x08, 0x01}));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->server_command().has_decommission());

    // A singular scalar repeated: the later value; bool true for any non-zero.
    r = decode_server_message(bytes({0x12, 0x06, 0x3a, 0x04, 0x08, 0x00, 0x08, 0x02}));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->server_command().local_status().enabled());

    // A 64-bit ack near the top.
    r = decode_server_message(bytes({0x1a, 0x0a, 0x08, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->summary_ack().accepted_cursor(), std::numeric_limits<int64_t>::max() - 1);
}

// Each malformed input must fail with the fixed prefix. The rest of the text is matched exactly,
// or as a leading part when the expected text ends in '*'. Errors inside nested fields list the
// path innermost first, as in SummaryAck.accepted_cursor: ServerMessage.kind.
TEST(FleetCodec, RefusesMalformedInput) {
    const std::string prefix = "failed to decode Protobuf message: ";
    std::string deep;
    // 100 nested groups inside an unknown field of ServerMessage reach level 101.
    for (int i = 0; i < 100; ++i) deep.push_back(0x23);  // field 4, start group
    for (int i = 0; i < 100; ++i) deep.push_back(0x24);  // field 4, end group
    // deep is 100 start-group bytes followed by 100 end-group bytes. Taking characters 1 to 99 and
    // 101 to 199 leaves 99 of each, still balanced and one level shallower.
    std::string shallow = deep.substr(1, 99) + deep.substr(101);
    struct Case {
        const char* name;
        std::string input;
        std::string want;  // the whole text after the prefix, or its start when ending in '*'
    };
    std::vector<Case> cases = {
        {"command_id with wire type 0", bytes({0x12, 0x02, 0x08, 0x01}),
         "ServerCommand.command_id: ServerMessage.kind: invalid wire type 0 (expected 2)"},
        {"bad trust_bundle_pem", bytes({0x12, 0x05, 0x22, 0x03, 0x0a, 0x01, 0xff}),
         "CaBundle.trust_bundle_pem: ServerCommand.command: ServerMessage.kind: invalid UTF-8 in a string field"},
        {"wire type 6", bytes({0x0e}), "invalid wire type 6"},
        {"wire type 7", bytes({0x0f}), "invalid wire type 7"},
        {"field number 0", bytes({0x00, 0x00}), "invalid field number 0"},
        {"key above 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key*"},
        {"varint past the end", bytes({0x20, 0x80}), "buffer underflow*"},
        {"eleven-byte varint", bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
         "invalid varint*"},
        {"length beyond the buffer", bytes({0x0a, 0x05, 0x08}), "ServerMessage.kind: buffer underflow*"},
        {"unknown length beyond the buffer", bytes({0x22, 0x05, 0x08}), "buffer underflow*"},
        {"fixed64 past the end", bytes({0x21, 0x00}), "buffer underflow*"},
        {"ack with wire type 2", bytes({0x1a, 0x02, 0x0a, 0x00}),
         "SummaryAck.accepted_cursor: ServerMessage.kind: invalid wire type 2 (expected 0)"},
        {"lease with wire type 1", bytes({0x12, 0x0b, 0x32, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0, 0}),
         "LiveMode.lease_secs: ServerCommand.command: ServerMessage.kind: invalid wire type 1 (expected 0)"},
        {"command as a varint", bytes({0x12, 0x02, 0x10, 0x01}),
         "ServerCommand.command: ServerMessage.kind: invalid wire type 0 (expected 2)"},
        {"stray end of group", bytes({0x24}), "unexpected end of group 4"},
        {"unclosed group", bytes({0x23, 0x08, 0x01}), "buffer underflow: group 4 not closed"},
        {"mismatched group end", bytes({0x23, 0x2c}), "mismatched end of group 5 (open: 4)"},
        {"nesting past 100", deep, "nesting too deep"},
        {"bad key inside a command", bytes({0x12, 0x01, 0x0f}), "ServerMessage.kind: invalid wire type 7"},
    };
    for (const auto& c : cases) {
        auto r = decode_server_message(c.input);
        ASSERT_FALSE(r.ok()) << c.name;
        const std::string& text = r.error().message();
        // rfind(prefix, 0) == 0 tests that the text starts with the prefix.
        ASSERT_EQ(text.rfind(prefix, 0), 0u) << c.name << ": " << text;
        std::string rest = text.substr(prefix.size());
        if (!c.want.empty() && c.want.back() == '*')
            EXPECT_EQ(rest.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": " << rest;
        else
            EXPECT_EQ(rest, c.want) << c.name;
    }
    // The 99-deep input must pass, so the nesting limit falls between 99 and 100 groups.
    EXPECT_TRUE(decode_server_message(shallow).ok()) << "99 groups stay within 100 levels";
}

// ---- Random round trips against the generated code ----

class Gen {
public:
    // A fixed seed makes each run generate the same messages, so a failing index reproduces.
    explicit Gen(uint32_t seed) : rng_(seed) {}
    bool coin() { return rng_() & 1; }
    // Mixes zero, small positive, small negative and full 64-bit values, so varints from one byte
    // up to ten bytes all occur.
    int64_t i64() {
        switch (rng_() % 4) {
        case 0: return 0;
        case 1: return static_cast<int64_t>(rng_() % 1000);
        case 2: return -static_cast<int64_t>(rng_() % 1000);
        default: return static_cast<int64_t>((uint64_t{rng_()} << 32) | rng_());
        }
    }
    // Reuses the spread of i64, so negative draws become large unsigned values.
    uint64_t u64() { return static_cast<uint64_t>(i64()); }
    // Returns zero, positive infinity or a finite value, and never NaN, which MessageDifferencer
    // could not compare as equal. It never returns negative zero either, since an integer 0
    // divided by 7.0 and ldexp of 0 both give positive zero.
    double dbl() {
        switch (rng_() % 5) {
        case 0: return 0.0;
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return static_cast<double>(i64()) / 7.0;
        default: return std::ldexp(static_cast<double>(rng_()), static_cast<int>(rng_() % 64) - 32);
        }
    }
    // Every pooled string is valid UTF-8, including two- and three-byte sequences, so the encoder
    // never substitutes and round trips compare equal.
    std::string text() {
        static const char* pool[] = {"", "a", "ping", "h\xc3\xa9", "\xe2\x80\x94", "longer text with spaces"};
        return pool[rng_() % 6];
    }
    // Returns 0 to 3. The loops written as for (i = few(); i--;) run that many times, so empty
    // repeated fields are covered too.
    size_t few() { return rng_() % 4; }

    // One case in four leaves the value unset, covering an empty TypedValue.
    void fill(pb::TypedValue& v) {
        switch (rng_() % 4) {
        case 0: v.set_int_(i64()); break;
        case 1: v.set_real(dbl()); break;
        case 2: v.set_text(text()); break;
        default: break;
        }
    }
    // Picks one of eight CollectorMessage kinds and fills its fields, nested repeated members
    // included, with random values.
    pb::CollectorMessage collector() {
        pb::CollectorMessage m;
        switch (rng_() % 8) {
        case 0: {
            auto* h = m.mutable_hello();
            h->set_collector_id(text());
            h->set_hostname(text());
            h->set_version(text());
            break;
        }
        case 1: {
            auto* b = m.mutable_reading_batch();
            b->set_cursor(i64());
            for (size_t i = few(); i--;) {
                auto* r = b->add_readings();
                r->set_timestamp(i64());
                r->set_hostname(text());
                r->set_cpu_usage(dbl());
                r->set_cpu_count(static_cast<uint32_t>(u64()));
                r->set_mem_total(u64());
                r->set_mem_used(u64());
                r->set_disk_total(u64());
                r->set_disk_used(u64());
                r->set_load_1(dbl());
                r->set_load_5(dbl());
                r->set_load_15(dbl());
                r->set_uptime_secs(u64());
                r->set_domain(text());
                for (size_t j = few(); j--;) {
                    auto* e = r->add_extra();
                    e->set_name(text());
                    switch (rng_() % 4) {
                    case 0: e->set_int_(i64()); break;
                    case 1: e->set_real(dbl()); break;
                    case 2: e->set_text(text()); break;
                    default: break;
                    }
                }
            }
            break;
        }
        case 2: {
            auto* c = m.mutable_command_result();
            c->set_command_id(text());
            c->set_outcome(text());
            break;
        }
        case 3: {
            auto* c = m.mutable_renewal_csr();
            c->set_command_id(text());
            c->set_csr_pem(text());
            break;
        }
        case 4: {
            auto* s = m.mutable_summary_beat();
            s->set_cursor(i64());
            for (size_t i = few(); i--;) {
                auto* b = s->add_buckets();
                b->set_domain(text());
                b->set_schema_version(static_cast<uint32_t>(u64()));
                b->set_bucket_start(i64());
                b->set_bucket_end(i64());
                b->set_observed_count(u64());
                for (size_t j = few(); j--;) {
                    auto* c = b->add_columns();
                    c->set_name(text());
                    switch (rng_() % 4) {
                    case 0: {
                        auto* mo = c->mutable_moments();
                        mo->set_count(u64());
                        mo->set_mean(dbl());
                        mo->set_m2(dbl());
                        mo->set_min(dbl());
                        mo->set_max(dbl());
                        // Sketch lengths up to 299 cross 128, where the length varint grows from
                        // one byte to two.
                        if (coin()) mo->set_sketch(std::string(rng_() % 300, '\x02'));
                        break;
                    }
                    case 1: {
                        auto* st = c->mutable_state();
                        st->set_count(u64());
                        if (coin()) fill(*st->mutable_first());
                        if (coin()) fill(*st->mutable_last());
                        st->set_changes(u64());
                        st->set_first_ts(i64());
                        st->set_last_ts(i64());
                        st->set_last_change_ts(i64());
                        for (size_t k = few(); k--;) {
                            auto* o = st->add_occupied();
                            if (coin()) fill(*o->mutable_value());
                            o->set_ms(i64());
                        }
                        break;
                    }
                    case 2: {
                        auto* l = c->mutable_last();
                        l->set_count(u64());
                        if (coin()) fill(*l->mutable_last());
                        l->set_last_ts(i64());
                        break;
                    }
                    default: break;
                    }
                }
            }
            break;
        }
        case 5: {
            auto* h = m.mutable_live_history();
            h->set_domain(text());
            for (size_t i = few(); i--;) h->add_columns(text());
            for (size_t i = few(); i--;) {
                auto* r = h->add_rows();
                r->set_timestamp(i64());
                for (size_t j = few(); j--;) r->add_values(dbl());
            }
            break;
        }
        case 6: {
            auto* hb = m.mutable_heartbeat();
            hb->set_at_ms(i64());
            for (size_t i = few(); i--;) {
                auto* d = hb->add_domains();
                d->set_domain(text());
                d->set_timestamp(i64());
                for (size_t j = few(); j--;) {
                    auto* v = d->add_values();
                    v->set_name(text());
                    switch (rng_() % 4) {
                    case 0: v->set_float_(static_cast<float>(dbl())); break;
                    case 1: v->set_int_(i64()); break;
                    case 2: v->set_text(text()); break;
                    default: break;
                    }
                }
            }
            break;
        }
        default: {
            auto* g = m.mutable_goodbye();
            g->set_at_ms(i64());
            g->set_reason(text());
            break;
        }
        }
        return m;
    }
    // Kind case 3 leaves the message empty, and command case 11 sets only the id, so unset oneofs
    // are also decoded.
    pb::ServerMessage server() {
        pb::ServerMessage m;
        switch (rng_() % 4) {
        case 0: m.mutable_batch_ack()->set_accepted_cursor(i64()); break;
        case 1: m.mutable_summary_ack()->set_accepted_cursor(i64()); break;
        case 2: {
            auto* c = m.mutable_server_command();
            c->set_command_id(text());
            switch (rng_() % 12) {
            case 0: c->mutable_decommission(); break;
            case 1: c->mutable_renew(); break;
            case 2: {
                auto* b = c->mutable_ca_bundle();
                b->set_trust_bundle_pem(text());
                // These bytes are not UTF-8, so this field must decode without the UTF-8 check
                // that the trust_bundle_pem case shows for PEM text.
                b->set_root_signed_deny_list(std::string("\x00\xff", 2));
                b->set_transport_root_pem(text());
                break;
            }
            case 3: c->mutable_renewed_cert()->set_cert_pem(text()); break;
            case 4: c->mutable_live_mode()->set_lease_secs(static_cast<uint32_t>(u64())); break;
            case 5: {
                auto* l = c->mutable_local_status();
                l->set_enabled(coin());
                l->set_bind(text());
                l->set_site_name(text());
                break;
            }
            case 6: c->mutable_set_location()->set_config_json(text()); break;
            case 7: c->mutable_set_ping_targets()->set_spec(text()); break;
            case 8: c->mutable_speed_test(); break;
            case 9: c->mutable_reboot(); break;
            case 10: c->mutable_update_collector()->set_version(text()); break;
            default: break;
            }
            break;
        }
        default: break;
        }
        return m;
    }

private:
    std::mt19937 rng_;
};

// Each encoding must parse with the generated parser back to an equal message. It must also match
// the generated serialiser byte for byte.
TEST(FleetCodec, RandomCollectorMessagesMatchTheGeneratedParser) {
    Gen g(12345);
    for (int i = 0; i < 2000; ++i) {
        pb::CollectorMessage m = g.collector();
        std::string ours;
        encode_collector_message(m, ours);
        pb::CollectorMessage back;
        ASSERT_TRUE(back.ParseFromString(ours)) << i;
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(m, back))
            << i << "\n" << m.DebugString() << "\n" << back.DebugString();
        // The generated serialiser agrees byte for byte (no negative zeros here).
        EXPECT_EQ(hex(ours), hex(m.SerializeAsString())) << i;
    }
}

// The reverse direction: the generated serialiser writes the bytes, and the codec's decoder must
// read back an equal message.
TEST(FleetCodec, RandomServerMessagesFromTheGeneratedSerialiser) {
    Gen g(777);
    for (int i = 0; i < 2000; ++i) {
        pb::ServerMessage m = g.server();
        auto r = decode_server_message(m.SerializeAsString());
        ASSERT_TRUE(r.ok()) << i << ": " << r.error().compact();
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(m, *r)) << i << "\n" << m.DebugString();
    }
}

}  // namespace
}  // namespace qx::collector

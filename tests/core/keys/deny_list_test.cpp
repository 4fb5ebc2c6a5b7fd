/*
 * Exercises the signed transport deny list from end to end. verify_signed_deny_list decodes a JSON
 * envelope holding a body and a hex signature, checks the scope, rebuilds the canonical bytes with
 * deny_list_signed_bytes and checks a P-384 signature against the pinned root PEM.
 * check_deny_list_version then refuses replays, measured against both the accepted version and an
 * enrolment floor. merge_deny_list folds the body into a CumulativeDenyList that only grows, and
 * that record round-trips through its own text form. Every test that needs signed lists draws them
 * from the one PKI returned by test::shared_pki().
 */
#include "core/keys/deny_list.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_pki.hpp"

namespace qx {
namespace {

using test::DenyListContent;

// The tampering, wrong-key, wrong-encoding and wrong-length cases below all end in this one
// message; only signature text that is not hex gets its own decode error.
constexpr const char* kNoVerify = "deny-list signature does not verify against any pinned root anchor";

// One test PKI for the whole file: key generation is the slow part.

const std::string kFpA = std::string(64, 'a');
// Both fingerprints are 64 lower-case hex characters, and kFpA sorts before kFpB. kFpB ends in a
// digit, so upper-casing it changes every character but the last.
const std::string kFpB = std::string(63, 'b') + "1";

// The envelope with its signature text replaced.
std::string with_signature(const std::string& envelope, const std::string& signature) {
    // The envelope is dereferenced without a check, so only well-formed envelopes may be passed
    // here; the body is left as it was signed.
    auto v = *json::parse_strict(envelope);
    v["signature"] = signature;
    return json::write_compact(v);
}

// Used to build variants of a valid signature: flipped, truncated, lengthened, re-encoded as DER
// or upper-cased.
std::string signature_of(const std::string& envelope) {
    return json::parse_strict(envelope)->at("signature").get<std::string>();
}

// The scope is not set here, and the verified body comes back with scope "transport", the only
// scope the verifier accepts. The issue and expiry times come from the options, so each field is
// compared against them.
TEST(DenyList, ValidListVerifies) {
    const DenyListContent opts{.version = 4, .fingerprints = {kFpA, kFpB}};
    auto body = verify_signed_deny_list(test::shared_pki().signed_deny_list(opts), test::shared_pki().transport_root.cert_pem);
    ASSERT_TRUE(body.ok()) << body.error().compact();
    EXPECT_EQ(body->scope, "transport");
    EXPECT_EQ(body->version, 4u);
    EXPECT_EQ(body->issued_at_ms, opts.issued_at_ms);
    EXPECT_EQ(body->expires_at_ms, opts.expires_at_ms);
    // The input is already sorted and unique, kFpA before kFpB, so the verified list must equal it
    // exactly.
    EXPECT_EQ(body->revoked_fingerprints, opts.fingerprints);
}

TEST(DenyList, CanonicalFormIsWhatIsSigned) {
    // Delivered in upper case, reversed, padded, with a repeat; signed by the
    // fleet over the sorted, lower-case, duplicate-free rendering.
    std::string upper_b = kFpB;
    // Converting to unsigned char first keeps toupper defined for bytes with the high bit set; the
    // trailing digit stays as it is.
    for (char& c : upper_b) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // After trimming and lower-casing, both copies of upper_b become kFpB, so the canonical list
    // is {kFpA, kFpB}.
    const DenyListContent opts{.version = 2, .fingerprints = {" " + upper_b + "\t", kFpA, upper_b}};
    const std::string envelope = test::shared_pki().signed_deny_list(opts);
    auto body = verify_signed_deny_list(envelope, test::shared_pki().transport_root.cert_pem);
    ASSERT_TRUE(body.ok()) << body.error().compact();
    CumulativeDenyList record;
    // Merging into an empty record reports a change. The record ends with the two canonical
    // fingerprints, not the padded, upper-case, repeated input.
    EXPECT_TRUE(merge_deny_list(record, *body));
    EXPECT_EQ(record.revoked_fingerprints, (std::vector<std::string>{kFpA, kFpB}));

    // Signed over the fingerprints in the received order instead: refused.
    std::string unsorted = R"({"scope":"transport","version":2,"issued_at_ms":)" +
                           std::to_string(opts.issued_at_ms) + R"(,"expires_at_ms":)" +
                           std::to_string(opts.expires_at_ms) + R"(,"revoked_fingerprints":[")" + kFpB + R"(",")" +
                           kFpA + R"("]})";
    // The hand-built body carries the same fields but lists kFpB before kFpA. A genuine root
    // signature over those bytes must still fail, because the verifier checks only against its own
    // sorted rendering of the body.
    auto refused = verify_signed_deny_list(
        with_signature(envelope, test::sign_p384_hex(test::shared_pki().transport_root, unsorted)), test::shared_pki().transport_root.cert_pem);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), kNoVerify);
}

TEST(DenyList, SignedBytesExact) {
    DenyListBody body;
    body.scope = "a\"b\\c\b\f\n\r\t\x01\x1f/\xc3\xa9\x7f";
    // The largest uint64 value must be printed in full as an integer.
    body.version = 18446744073709551615u;
    body.issued_at_ms = -5;
    body.expires_at_ms = 0;
    // Fingerprints are trimmed, lower-cased, de-duplicated and sorted, and the empty string is
    // kept. "B" becomes "b", " a " and "a" collapse into one "a", and the leading \xc2\xa0 and
    // trailing newline around "C" are trimmed to give "c". The result is "", "a", "ab", "b", "c".
    body.revoked_fingerprints = {"B", " a ", "a", "", "\xc2\xa0" "C\n", "ab"};
    EXPECT_EQ(deny_list_signed_bytes(body),
              "{\"scope\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f/\xc3\xa9\x7f\",\"version\":18446744073709551615,"
              "\"issued_at_ms\":-5,\"expires_at_ms\":0,\"revoked_fingerprints\":[\"\",\"a\",\"ab\",\"b\",\"c\"]}");
    // The fields keep their fixed order in the output, and an empty list is written as [].
    body.revoked_fingerprints.clear();
    body.scope = "transport";
    body.version = 0;
    // INT64_MIN is written as -max-1 because 9223372036854775808 does not fit a signed 64-bit
    // literal. The output must still print it exactly.
    body.issued_at_ms = -9223372036854775807 - 1;
    EXPECT_EQ(deny_list_signed_bytes(body),
              R"({"scope":"transport","version":0,"issued_at_ms":-9223372036854775808,"expires_at_ms":0,)"
              R"("revoked_fingerprints":[]})");
}

// The same signature in its DER form (SEQUENCE of two INTEGERs), as hex.
std::string der_form(const std::string& fixed_hex) {
    // Turns one 48-byte half (96 hex characters) into a DER INTEGER. Leading 00 bytes are dropped
    // while the next byte stays below 0x80, and 00 is prefixed when the top bit is set so the
    // value stays positive. For example, a half starting "ab" grows to 49 bytes and is emitted as
    // "0231" followed by the hex.
    auto integer = [](std::string h) {
        while (h.size() > 2 && h.compare(0, 2, "00") == 0 && h[2] < '8') h.erase(0, 2);
        if (h[0] >= '8') h = "00" + h;
        return fmt::format("02{:02x}", h.size() / 2) + h;
    };
    // The fixed form is r then s, 96 hex characters each. Each INTEGER is at most 2+49 bytes, so
    // the SEQUENCE body is at most 102 bytes and a one-byte length always fits.
    std::string seq = integer(fixed_hex.substr(0, 96)) + integer(fixed_hex.substr(96));
    return fmt::format("30{:02x}", seq.size() / 2) + seq;
}

// Each case starts from one valid envelope and changes a single thing. Every case must fail with
// exactly kNoVerify, so altered content, a wrong signer and a misencoded signature all look the
// same to the caller.
TEST(DenyList, TamperedOrForeignListsRefused) {
    const DenyListContent opts{.version = 3, .fingerprints = {kFpA}};
    const std::string good = test::shared_pki().signed_deny_list(opts);
    // Parses the valid envelope, applies the edit to the JSON tree and writes it back out, leaving
    // the signature untouched.
    auto tamper = [&](auto edit) {
        auto v = *json::parse_strict(good);
        edit(v);
        return json::write_compact(v);
    };
    // Another P-384 root, and a P-384 intermediate of the pinned root itself.
    const test::Credential stranger = test::self_signed({.common_name = "Stranger", .ca = true, .key = test::KeyKind::P384});
    struct Case {
        const char* name;
        std::string envelope;
    };
    const Case cases[] = {
        {"version raised", tamper([](json::Value& v) { v["body"]["version"] = 4; })},
        {"fingerprint changed", tamper([&](json::Value& v) { v["body"]["revoked_fingerprints"][0] = kFpB; })},
        {"fingerprint added", tamper([&](json::Value& v) { v["body"]["revoked_fingerprints"].push_back(kFpB); })},
        {"expiry moved", tamper([](json::Value& v) { v["body"]["expires_at_ms"] = 1; })},
        {"issue time moved", tamper([](json::Value& v) { v["body"]["issued_at_ms"] = 1; })},
        {"signature bit flipped",
         with_signature(good, [&] {
             // Changes digit 10, which lies inside r: a '0' becomes '1' and anything else becomes
             // '0'. The text stays valid hex of the right length and only the value differs.
             std::string s = signature_of(good);
             s[10] = s[10] == '0' ? '1' : '0';
             return s;
         }())},
        {"signed by a stranger", test::signed_deny_list(opts, stranger)},
        {"signed by an intermediate", test::signed_deny_list(opts, test::shared_pki().server_intermediate)},
        {"DER signature", with_signature(good, der_form(signature_of(good)))},
        {"190 hex characters", with_signature(good, signature_of(good).substr(0, 190))},
        {"194 hex characters", with_signature(good, signature_of(good) + "00")},
        {"empty signature", with_signature(good, "")},
    };
    // The DER form, the 190- and 194-character texts (95 and 97 bytes) and the empty text all
    // decode as hex but have the wrong length. They still report only kNoVerify, with no inner
    // cause in the chain.
    for (const Case& c : cases) {
        auto body = verify_signed_deny_list(c.envelope, test::shared_pki().transport_root.cert_pem);
        ASSERT_FALSE(body.ok()) << c.name;
        EXPECT_EQ(body.error().chain(), std::vector<std::string>{kNoVerify}) << c.name;
    }
}

TEST(DenyList, SignatureText) {
    // Only the fingerprint list is set; version and times come from the fixture defaults.
    const std::string good = test::shared_pki().signed_deny_list({.fingerprints = {kFpA}});
    std::string upper = signature_of(good);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string signature;
        std::vector<std::string> error;  // empty: verifies
    };
    const Case cases[] = {
        {upper + "\n", {}},
        {"\t " + signature_of(good) + " \r\n", {}},
        {signature_of(good).substr(1) + "g", {"decode deny-list signature hex", "hex string contains a non-hex character"}},
        {signature_of(good).substr(1), {"decode deny-list signature hex", "hex string has an odd length"}},
        {"zz" + signature_of(good).substr(1), {"decode deny-list signature hex", "hex string contains a non-hex character"}},
        {"0x" + signature_of(good), {"decode deny-list signature hex", "hex string contains a non-hex character"}},
        {signature_of(good).substr(0, 96) + " " + signature_of(good).substr(96),
         {"decode deny-list signature hex", "hex string contains a non-hex character"}},
    };
    // Upper-case digits and white space around the signature are accepted. Other text fails in hex
    // decoding with a two-level chain. Characters are checked before length: "zz" plus the tail,
    // and the signature split by a space, are both 193 characters long and odd, yet report a
    // non-hex character. The 191-character all-hex tail reports the odd length instead.
    for (const Case& c : cases) {
        auto body = verify_signed_deny_list(with_signature(good, c.signature), test::shared_pki().transport_root.cert_pem);
        if (c.error.empty()) {
            EXPECT_TRUE(body.ok()) << c.signature << ": " << body.error().compact();
        } else {
            ASSERT_FALSE(body.ok()) << c.signature;
            EXPECT_EQ(body.error().chain(), c.error) << c.signature;
        }
    }
}

// next_hex_byte reads two digits from the front of the view, in either case, and advances past
// them. "0aFf" yields 0x0a, then 0xff, and leaves the view empty.
TEST(DenyList, NextHexByte) {
    std::string_view hex = "0aFf";
    EXPECT_EQ(*next_hex_byte(hex), 0x0a);
    EXPECT_EQ(*next_hex_byte(hex), 0xff);
    EXPECT_TRUE(hex.empty());
    // A bad first digit, a lone digit, an empty view and a leading space all give the same
    // message, so no white space is skipped at this level.
    for (std::string_view bad : {"g0", "0", "", " 1"}) {
        auto b = next_hex_byte(bad);
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error().message(), "invalid hex digit");
    }
}

// The pinned PEM may hold several sections. Verification succeeds when any certificate among them
// holds the signing key, whatever curve or key type the others use.
TEST(DenyList, PinnedRoots) {
    const std::string envelope = test::shared_pki().signed_deny_list({.fingerprints = {kFpA}});
    const test::Credential p256 = test::self_signed({.common_name = "P-256 root", .ca = true});
    const test::Credential other384 =
        test::self_signed({.common_name = "Other", .ca = true, .key = test::KeyKind::P384});
    const test::Credential rsa = test::self_signed({.common_name = "RSA", .ca = true, .key = test::KeyKind::Rsa2048});
    const std::string root = test::shared_pki().transport_root.cert_pem;
    struct Case {
        const char* name;
        std::string pem;
        std::string error;  // outermost message; empty: verifies
    };
    const Case cases[] = {
        {"the root", root, ""},
        {"second of two holds the key", other384.cert_pem + root, ""},
        {"after a P-256 and an RSA root", p256.cert_pem + rsa.cert_pem + root, ""},
        {"key sections passed over", p256.key_pem + root, ""},
        {"only other roots", p256.cert_pem + other384.cert_pem, kNoVerify},
        {"nothing", "", "no certificate found in the pinned root PEM"},
        {"only a key", test::shared_pki().transport_root.key_pem, "no certificate found in the pinned root PEM"},
        {"broken section", root + "-----BEGIN CERTIFICATE-----\n%%%\n-----END CERTIFICATE-----\n",
         "parse root cert PEM"},
        {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + root,
         "parse root certificate DER"},
    };
    // Only the outermost message is compared. Key sections are passed over. A section that fails
    // base64 or DER parsing fails the whole call, even when the real root comes before or after
    // it.
    for (const Case& c : cases) {
        auto body = verify_signed_deny_list(envelope, c.pem);
        if (c.error.empty()) {
            EXPECT_TRUE(body.ok()) << c.name << ": " << body.error().compact();
        } else {
            ASSERT_FALSE(body.ok()) << c.name;
            EXPECT_EQ(body.error().message(), c.error) << c.name;
        }
    }
}

// The scope comparison is exact: a case change, a trailing space, an empty scope or another word
// is refused with the same single-entry chain.
TEST(DenyList, ScopeCheckedExactly) {
    for (const char* scope : {"Transport", "transport ", "", "fleet"}) {
        DenyListContent opts{.scope = scope, .fingerprints = {kFpA}};
        auto body = verify_signed_deny_list(test::shared_pki().signed_deny_list(opts), test::shared_pki().transport_root.cert_pem);
        ASSERT_FALSE(body.ok()) << scope;
        EXPECT_EQ(body.error().chain(),
                  std::vector<std::string>{std::string("deny-list scope '") + scope +
                                           "' does not match the expected scope 'transport'"});
    }
    // The scope is checked before the signature is looked at.
    DenyListContent opts{.scope = "Transport"};
    // The bad signature text and the empty PEM would each fail on their own, so seeing the scope
    // message proves the scope is checked first.
    auto body = verify_signed_deny_list(with_signature(test::shared_pki().signed_deny_list(opts), "xyz"), "");
    EXPECT_EQ(body.error().message(), "deny-list scope 'Transport' does not match the expected scope 'transport'");
}

TEST(DenyList, MalformedEnvelopes) {
    // A signature of the right shape, 192 hex digits, so only the JSON is at fault in each case.
    const std::string sig = std::string(192, '0');
    auto env = [&](const std::string& body) { return R"({"body":)" + body + R"(,"signature":")" + sig + R"("})"; };
    const std::string fields = R"("version":1,"issued_at_ms":2,"expires_at_ms":3,"revoked_fingerprints":[])";
    struct Case {
        const char* name;
        std::string text;
        std::string cause;  // the JSON reader's message under the context, when it matters
    };
    const Case cases[] = {
        {"spaces only", "   ", ""},
        {"not an object", "[]", ""},
        {"empty object", "{}", "missing field `body`"},
        {"no signature", R"({"body":{"scope":"transport",)" + fields + "}}", "missing field `signature`"},
        {"signature a number", R"({"body":{"scope":"transport",)" + fields + R"(},"signature":5})", ""},
        {"body not an object", env("[]"), ""},
        {"body empty: the first missing field", env("{}"), "missing field `scope`"},
        {"version missing", env(R"({"scope":"transport","issued_at_ms":2,"expires_at_ms":3,"revoked_fingerprints":[]})"),
         "missing field `version`"},
        {"version negative", env(R"({"scope":"transport","version":-1,"issued_at_ms":2,"expires_at_ms":3,"revoked_fingerprints":[]})"), ""},
        {"version a fraction", env(R"({"scope":"transport","version":1.5,"issued_at_ms":2,"expires_at_ms":3,"revoked_fingerprints":[]})"), ""},
        {"version a string", env(R"({"scope":"transport","version":"1","issued_at_ms":2,"expires_at_ms":3,"revoked_fingerprints":[]})"), ""},
        {"version beyond 64 bits", env(R"({"scope":"transport","version":18446744073709551616,"issued_at_ms":2,"expires_at_ms":3,"revoked_fingerprints":[]})"), ""},
        {"issue time beyond 63 bits", env(R"({"scope":"transport","version":1,"issued_at_ms":9223372036854775808,"expires_at_ms":3,"revoked_fingerprints":[]})"), ""},
        {"fingerprint not a string", env(R"({"scope":"transport","version":1,"issued_at_ms":2,"expires_at_ms":3,"revoked_fingerprints":[1]})"), ""},
        {"fingerprints not a list", env(R"({"scope":"transport","version":1,"issued_at_ms":2,"expires_at_ms":3,"revoked_fingerprints":"a"})"), ""},
        {"repeated body key", env(R"({"scope":"transport","scope":"transport",)" + fields + "}"), "duplicate field `scope`"},
        {"repeated envelope key", R"({"signature":"","body":{"scope":"transport",)" + fields + R"(},"signature":""})",
         "duplicate field `signature`"},
        {"trailing data", env(R"({"scope":"transport",)" + fields + "}") + "x", ""},
    };
    // Each failure wraps exactly one cause under "decode deny-list envelope". Numbers are strict:
    // negatives, fractions, quoted numbers and values past the uint64 or int64 range are refused
    // rather than converted. Repeated keys and trailing text are errors at both levels.
    for (const Case& c : cases) {
        auto body = verify_signed_deny_list(c.text, test::shared_pki().transport_root.cert_pem);
        ASSERT_FALSE(body.ok()) << c.name;
        EXPECT_EQ(body.error().message(), "decode deny-list envelope") << c.name;
        ASSERT_EQ(body.error().chain().size(), 2u) << c.name;
        if (!c.cause.empty()) EXPECT_EQ(body.error().chain()[1], c.cause) << c.name;
    }
}

TEST(DenyList, EnvelopeLeniency) {
    // Surrounding white space and unknown keys at both levels are fine.
    const DenyListContent opts{.fingerprints = {kFpA}};
    // The extra keys are added after signing and the text is rewritten in pretty form.
    // Verification still passes, which shows unknown keys take no part in the rebuilt signed bytes
    // and white space inside the envelope does not matter.
    auto v = *json::parse_strict(test::shared_pki().signed_deny_list(opts));
    v["extra"] = {{"nested", 1}};
    v["body"]["note"] = "ignored";
    auto body = verify_signed_deny_list(" \t\r\n" + json::write_pretty(v) + "\n\r\t ", test::shared_pki().transport_root.cert_pem);
    EXPECT_TRUE(body.ok()) << body.error().compact();
}

TEST(DenyList, ReplayGuards) {
    struct Case {
        uint64_t accepted, floor, delivered;
        std::string error;  // empty: accepted
    };
    // Equal versions pass, so a list can be delivered again. A higher version still fails when it
    // is below the floor: 8 over accepted 7 is refused against floor 9 with the floor message.
    const Case cases[] = {
        {7, 3, 7, ""},
        {7, 3, 8, ""},
        {7, 3, 6, "deny-list version 6 regresses below the accepted version 7 — refusing (replay)"},
        {7, 9, 8,
         "deny-list version 8 is below the enrolment-pinned floor 9 — refusing (replay against a fresh/wiped "
         "collector)"},
        {0, 7, 6,
         "deny-list version 6 is below the enrolment-pinned floor 7 — refusing (replay against a fresh/wiped "
         "collector)"},
        {0, 7, 7, ""},
        {0, 0, 0, ""},
        {UINT64_MAX, 0, UINT64_MAX - 1,
         "deny-list version 18446744073709551614 regresses below the accepted version 18446744073709551615 — "
         "refusing (replay)"},
    };
    for (const Case& c : cases) {
        // An accepted version of 0 still honours the floor: {0, 7, 6} is refused while {0, 7, 7}
        // passes. {0, 0, 0} passes. At UINT64_MAX the regression message prints both values in
        // full.
        CumulativeDenyList record{.version = c.accepted, .floor = c.floor};
        DenyListBody body{.scope = "transport", .version = c.delivered};
        Status st = check_deny_list_version(body, record);
        if (c.error.empty()) EXPECT_TRUE(st.ok()) << c.delivered;
        else EXPECT_EQ(st.error().chain(), std::vector<std::string>{c.error});
    }
}

// Each case starts from version 5 listing kFpB, expiring at 100, with floor 3. Fingerprints are
// only added, expiry only moves later and the version becomes the delivered one. The result is
// true when the version rose or a fingerprint was added; a later expiry alone (200 replacing 100)
// reports no change.
TEST(DenyList, MergeOnlyGrows) {
    struct Case {
        const char* name;
        uint64_t version;
        int64_t expires;
        std::vector<std::string> fingerprints;
        bool changed;
        std::vector<std::string> after;
        int64_t expires_after;
    };
    // Starting from version 5 holding b, expiring at 100.
    const Case cases[] = {
        {"same version, nothing new", 5, 100, {kFpB}, false, {kFpB}, 100},
        {"same version, later expiry only", 5, 200, {kFpB}, false, {kFpB}, 200},
        {"same version, new fingerprint", 5, 100, {" " + kFpA}, true, {kFpA, kFpB}, 100},
        {"newer, empty list", 6, 50, {}, true, {kFpB}, 100},
        {"newer, omits b", 6, 100, {kFpA}, true, {kFpA, kFpB}, 100},
        {"negative expiry", 5, -1, {kFpB}, false, {kFpB}, 100},
    };
    for (const Case& c : cases) {
        CumulativeDenyList record{.version = 5, .expires_at_ms = 100, .revoked_fingerprints = {kFpB}, .floor = 3};
        DenyListBody body{.scope = "transport", .version = c.version, .expires_at_ms = c.expires,
                          .revoked_fingerprints = c.fingerprints};
        EXPECT_EQ(merge_deny_list(record, body), c.changed) << c.name;
        EXPECT_EQ(record.revoked_fingerprints, c.after) << c.name;
        EXPECT_EQ(record.version, c.version) << c.name;
        EXPECT_EQ(record.expires_at_ms, c.expires_after) << c.name;
        // A merge never touches the enrolment floor.
        EXPECT_EQ(record.floor, 3u) << c.name;
    }
    // Inserts keep the order the lookup needs, whatever order they come in.
    CumulativeDenyList record;
    // "B" and "b" collapse into one entry, and the empty string is kept and sorts first.
    merge_deny_list(record, {.version = 1, .revoked_fingerprints = {"d", "b", "B", "a", "c", "aa", ""}});
    EXPECT_EQ(record.revoked_fingerprints, (std::vector<std::string>{"", "a", "aa", "b", "c", "d"}));
    // revokes normalizes its argument the same way, so " C\n" finds the stored "c".
    EXPECT_TRUE(record.revokes(" C\n"));
    EXPECT_TRUE(record.revokes("aa"));
    EXPECT_FALSE(record.revokes("e"));
}

TEST(DenyList, CumulativeRecordText) {
    CumulativeDenyList empty;
    // The text form is pretty-printed with two-space indents and keys in a fixed order, with an
    // empty list written inline as [].
    EXPECT_EQ(serialize_cumulative_deny_list(empty),
              "{\n  \"version\": 0,\n  \"expires_at_ms\": 0,\n  \"revoked_fingerprints\": [],\n  \"floor\": 0\n}");
    // The extremes, a maximum uint64 version and a negative expiry, must survive the round trip
    // unchanged.
    CumulativeDenyList full{.version = 18446744073709551615u,
                            .expires_at_ms = -42,
                            .revoked_fingerprints = {kFpA, kFpB},
                            .floor = 7};
    const std::string text = serialize_cumulative_deny_list(full);
    EXPECT_EQ(text, "{\n  \"version\": 18446744073709551615,\n  \"expires_at_ms\": -42,\n"
                    "  \"revoked_fingerprints\": [\n    \"" + kFpA + "\",\n    \"" + kFpB + "\"\n  ],\n"
                    "  \"floor\": 7\n}");
    auto back = parse_cumulative_deny_list(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->version, full.version);
    EXPECT_EQ(back->expires_at_ms, full.expires_at_ms);
    EXPECT_EQ(back->revoked_fingerprints, full.revoked_fingerprints);
    EXPECT_EQ(back->floor, full.floor);
}

TEST(DenyList, CumulativeRecordReading) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        uint64_t floor = 0;
        std::vector<std::string> fingerprints = {};
    };
    // floor is optional and defaults to 0. Key order and unknown keys do not matter, and the list
    // is sorted and de-duplicated on reading, so a hand-edited file still gives the lookup order.
    // expires_at_ms is required, and numbers, repeated keys and trailing text are as strict as in
    // the envelope.
    const Case cases[] = {
        {"no floor", R"({"version":1,"expires_at_ms":2,"revoked_fingerprints":["a"]})", true, 0, {"a"}},
        {"keys in any order, extra key",
         R"({"floor":4,"x":[1],"revoked_fingerprints":[],"expires_at_ms":2,"version":1})", true, 4},
        {"edited by hand out of order", R"({"version":1,"expires_at_ms":2,"revoked_fingerprints":["c","a","c"]})",
         true, 0, {"a", "c"}},
        {"no expiry", R"({"version":1,"revoked_fingerprints":[]})", false},
        {"version a string", R"({"version":"1","expires_at_ms":2,"revoked_fingerprints":[]})", false},
        {"version negative", R"({"version":-1,"expires_at_ms":2,"revoked_fingerprints":[]})", false},
        {"version beyond 64 bits", R"({"version":18446744073709551616,"expires_at_ms":2,"revoked_fingerprints":[]})",
         false},
        {"floor negative", R"({"version":1,"expires_at_ms":2,"revoked_fingerprints":[],"floor":-3})", false},
        {"repeated key", R"({"version":1,"version":1,"expires_at_ms":2,"revoked_fingerprints":[]})", false},
        {"stray letter after", R"({"version":1,"expires_at_ms":2,"revoked_fingerprints":[]}x)", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        auto r = parse_cumulative_deny_list(c.text);
        ASSERT_EQ(r.ok(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(r->floor, c.floor) << c.name;
        EXPECT_EQ(r->revoked_fingerprints, c.fingerprints) << c.name;
    }
}

// The whole path a delivered list takes, on the test PKI's lists.
TEST(DenyList, DeliveredListsOverTime) {
    const std::string root = test::shared_pki().transport_root.cert_pem;
    const std::string revoked = test::shared_pki().revoked_intermediate.fingerprint();
    CumulativeDenyList record{.floor = 2};
    // Runs the three steps in order. A verification error is returned at once; the version check
    // goes through QX_TRY before anything is merged.
    auto install = [&](const DenyListContent& opts) -> Result<bool> {
        auto body = verify_signed_deny_list(test::shared_pki().signed_deny_list(opts), root);
        if (!body.ok()) return std::move(body).error();
        QX_TRY(check_deny_list_version(*body, record));
        return merge_deny_list(record, *body);
    };
    // Trace with floor 2: version 1 is refused; version 2 adds revoked and returns true; the same
    // list again changes nothing; version 3 adds kFpA. A replayed version 2 is refused before
    // merging, so kFpB never arrives. revoked stays listed even though version 3 omits it.
    EXPECT_FALSE(install({.version = 1, .fingerprints = {revoked}}).ok());  // below the floor
    EXPECT_TRUE(*install({.version = 2, .fingerprints = {revoked}}));
    EXPECT_FALSE(*install({.version = 2, .fingerprints = {revoked}}));     // nothing new
    EXPECT_TRUE(*install({.version = 3, .fingerprints = {kFpA}}));
    EXPECT_FALSE(install({.version = 2, .fingerprints = {kFpB}}).ok());    // replay
    EXPECT_EQ(record.version, 3u);
    EXPECT_TRUE(record.revokes(revoked));
    EXPECT_TRUE(record.revokes(kFpA));
    EXPECT_FALSE(record.revokes(kFpB));
    EXPECT_FALSE(record.revokes(test::shared_pki().server_intermediate.fingerprint()));
}

}  // namespace
}  // namespace qx

/*
 * Exercises install_signed_deny_list, which checks a root-signed deny-list envelope against pinned
 * root PEM text and merges it into the store. It also exercises apply_delivered_deny_list, which
 * does the same for lists arriving on the stream and reports the outcome in log lines. Each case
 * works in its own TempDir, seeds or reads the store through persist_deny_list and load_deny_list,
 * and compares the deny-list.json and deny-list-floor bytes. A successful install yields a bool
 * that is true only when the stored list changed. A failure yields an error whose chain is the
 * failing step's single message, and the files stay as they were.
 */
#include "collector/enrolment/deny_list_install.hpp"

#include <gtest/gtest.h>

#include "collector/enrolment/deny_list_store.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "tests/collector/enrolment/logged_events.hpp"
#include "tests/support/identity_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace qx::collector {
namespace {

using test::events_of;

using std::filesystem::path;
using test::DenyListContent;
using test::put_file;
using test::TempDir;


// Each is 64 copies of one hex digit, so upper() gives a second spelling of the same fingerprint,
// and the three sort as A < B < C.
const std::string kFpA = std::string(64, 'a');
const std::string kFpB = std::string(64, 'b');
const std::string kFpC = std::string(64, 'c');

// Upper-cases byte by byte; the cast to unsigned char keeps bytes above 0x7f from reaching
// std::toupper as negative values, which it does not accept.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Parses the envelope, replaces only its "signature" member and writes it back compact, so the
// signed body is unchanged and only the signature text differs; the dereference assumes the
// envelope parses.
std::string with_signature(const std::string& envelope, const std::string& signature) {
    auto v = *json::parse_strict(envelope);
    v["signature"] = signature;
    return json::write_compact(v);
}

// Gives a case the signature text to alter, for example by dropping its first character or
// upper-casing it.
std::string signature_of(const std::string& envelope) {
    return json::parse_strict(envelope)->at("signature").get<std::string>();
}

// The stored files' bytes (empty text for an absent file).
std::pair<std::string, std::string> files_of(const path& dir) {
    // Compared before and after an install to show that a refused or no-op delivery leaves both
    // files byte for byte as they were.
    return {fs::read_file(dir / "deny-list.json").ok() ? *fs::read_file(dir / "deny-list.json") : "",
            fs::read_file(dir / "deny-list-floor").ok() ? *fs::read_file(dir / "deny-list-floor") : ""};
}

// Every case installs into an empty directory, so a valid list always counts as a change; a bad
// one must fail at its named step and write no deny-list.json.
TEST(DenyListInstall, Verification) {
    const std::string root = test::shared_pki().transport_root.cert_pem;
    const std::string good = test::shared_pki().signed_deny_list({.version = 2, .fingerprints = {kFpA}});
    // A CA that never signed any list: placed before the transport root it must be passed over,
    // and on its own it must lead to the no-anchor error.
    const std::string p256_root =
        test::self_signed({.common_name = "p256 root", .ca = true, .key = test::KeyKind::P256}).cert_pem;
    struct Case {
        const char* name;
        std::string envelope;
        std::string root_pem;
        std::string error;  // empty: installed
    };
    // Accepted spellings come first, then one case per refusing step: scope compared
    // case-sensitively ('Transport' against 'transport'), a signature one character short (an odd
    // length, so hex decoding fails), text that is not JSON or not an envelope, a root whose PEM
    // or DER is broken or absent, and a signature no pinned anchor verifies.
    const std::vector<Case> cases = {
        {"fingerprints as a fleet may write them",
         test::shared_pki().signed_deny_list({.version = 2, .fingerprints = {" " + upper(kFpB) + "\t", kFpA, upper(kFpB)}}), root,
         ""},
        {"upper-case signature with a line end", with_signature(good, upper(signature_of(good)) + "\n"), root, ""},
        {"a P-256 root beside the P-384 one", good, p256_root + root, ""},
        {"scope with a capital", test::shared_pki().signed_deny_list({.scope = "Transport", .fingerprints = {kFpA}}), root,
         "reject delivered deny-list: deny-list scope 'Transport' does not match the expected scope 'transport'"},
        {"191 signature characters", with_signature(good, signature_of(good).substr(1)), root,
         "reject delivered deny-list: decode deny-list signature hex"},
        {"not hexadecimal", with_signature(good, "zz"), root,
         "reject delivered deny-list: decode deny-list signature hex"},
        {"not an envelope", "{\"body\": 1}", root, "reject delivered deny-list: decode deny-list envelope"},
        {"not JSON", "deny", root, "reject delivered deny-list: decode deny-list envelope"},
        {"root PEM broken", good, "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n",
         "reject delivered deny-list: parse root cert PEM"},
        {"root DER broken", good, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         "reject delivered deny-list: parse root certificate DER"},
        {"no root certificate", good, "", "reject delivered deny-list: no certificate found in the pinned root PEM"},
        {"signed by another key", test::signed_deny_list({.version = 2, .fingerprints = {kFpA}}, test::shared_pki().server_intermediate),
         root, "reject delivered deny-list: deny-list signature does not verify against any pinned root anchor"},
        {"only the P-256 root", good, p256_root,
         "reject delivered deny-list: deny-list signature does not verify against any pinned root anchor"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto r = install_signed_deny_list(dir.path(), c.root_pem, c.envelope);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().compact();
            EXPECT_TRUE(*r) << c.name;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        // The step's own message, never its cause.
        EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error}) << c.name;
        // A refusal writes nothing, not even a partial list.
        EXPECT_FALSE(std::filesystem::exists(dir / "deny-list.json")) << c.name;
    }

    // The first case's stored list: each fingerprint once, lower case, in order.
    TempDir dir;
    // Installing the first case again in a fresh directory shows what the store keeps: the
    // envelope's padded, partly upper-case B, A, B becomes A, B.
    ASSERT_TRUE(*install_signed_deny_list(dir.path(), root, cases[0].envelope));
    auto stored = load_deny_list(dir.path());
    EXPECT_EQ(stored.revoked_fingerprints, (std::vector<std::string>{kFpA, kFpB}));
    EXPECT_EQ(stored.version, 2u);
}

// Seeds the store with `before`, installs one signed list, then checks the merge rules. A version
// below the accepted one or below the floor is refused as a replay and leaves the files untouched.
// The same version counts as a change only when it adds a fingerprint, and any newer version is a
// change, even an empty one.
TEST(DenyListInstall, VersionsOverTime) {
    const std::string root = test::shared_pki().transport_root.cert_pem;
    struct Case {
        const char* name;
        CumulativeDenyList before;
        DenyListContent list;
        std::string error;  // empty: accepted
        bool changed = false;
    };
    // v5 is an accepted list at version 5 with floor 3; floor7 has version 0 and only a floor, so
    // version 6 passes the version check yet fails the floor check, while 7 is accepted.
    const CumulativeDenyList v5{.version = 5, .expires_at_ms = 100, .revoked_fingerprints = {kFpA}, .floor = 3};
    const CumulativeDenyList floor7{.floor = 7};
    const std::vector<Case> cases = {
        {"regresses", v5, {.version = 4, .fingerprints = {kFpB}},
         "merge delivered deny-list: deny-list version 4 regresses below the accepted version 5 — refusing (replay)"},
        {"same version, nothing new", v5, {.version = 5, .fingerprints = {kFpA}}, "", false},
        {"same version, later expiry only", v5, {.version = 5, .expires_at_ms = 900, .fingerprints = {}}, "", false},
        {"same version, a new fingerprint", v5, {.version = 5, .fingerprints = {kFpB}}, "", true},
        {"newer, empty", v5, {.version = 6, .fingerprints = {}}, "", true},
        {"below the floor", floor7, {.version = 6, .fingerprints = {kFpB}},
         "merge delivered deny-list: deny-list version 6 is below the enrolment-pinned floor 7 — refusing (replay "
         "against a fresh/wiped collector)"},
        {"at the floor", floor7, {.version = 7, .fingerprints = {kFpB}}, "", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_TRUE(persist_deny_list(dir.path(), c.before).ok());
        const auto before = files_of(dir.path());
        auto r = install_signed_deny_list(dir.path(), root, test::shared_pki().signed_deny_list(c.list));
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error}) << c.name;
            EXPECT_EQ(files_of(dir.path()), before) << c.name;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().compact();
        EXPECT_EQ(*r, c.changed) << c.name;
        // A same-version list that adds nothing, even one with a later expiry (900 against 100),
        // must leave both files untouched.
        if (!c.changed) {
            EXPECT_EQ(files_of(dir.path()), before) << c.name;
            continue;
        }
        auto after = load_deny_list(dir.path());
        EXPECT_EQ(after.version, c.list.version) << c.name;
        EXPECT_EQ(after.floor, c.before.floor) << c.name;  // never moved by an installation
        // In an accepted change the expiry is the larger of stored and delivered, so a list
        // carrying an earlier expiry cannot shorten the stored one.
        EXPECT_EQ(after.expires_at_ms, std::max(c.before.expires_at_ms, c.list.expires_at_ms)) << c.name;
        // Fingerprints accumulate: kFpA from v5 survives even the empty version 6. binary_search
        // relies on the stored list being sorted.
        for (const auto& fp : c.before.revoked_fingerprints)
            EXPECT_TRUE(std::binary_search(after.revoked_fingerprints.begin(), after.revoked_fingerprints.end(), fp))
                << c.name;
    }
}

// A corrupt deny-list.json beside a sidecar floor of 7. The install must still honour that floor
// (version 7 is at it, not below) and treat the list as empty, so adding kFpC is a change. It must
// also write the floor back into the new file.
TEST(DenyListInstall, CorruptStoreHealsWithFloorKept) {
    TempDir dir;
    put_file(dir / "deny-list.json", "{ broken");
    put_file(dir / "deny-list-floor", "7");
    auto r = install_signed_deny_list(dir.path(), test::shared_pki().transport_root.cert_pem,
                                      test::shared_pki().signed_deny_list({.version = 7, .fingerprints = {kFpC}}));
    ASSERT_TRUE(r.ok()) << r.error().compact();
    EXPECT_TRUE(*r);
    auto after = load_deny_list(dir.path());
    EXPECT_EQ(after.floor, 7u);
    EXPECT_EQ(after.revoked_fingerprints, std::vector<std::string>{kFpC});
    // The rewritten JSON carries the floor in the pretty-printed layout persist_deny_list
    // produces, with a space after the colon.
    EXPECT_NE(fs::read_file(dir / "deny-list.json")->find("\"floor\": 7"), std::string::npos);
}

TEST(DenyListInstall, EmptyEnvelopeAndStoreFailure) {
    TempDir dir;
    // An empty envelope means nothing was delivered: ok(false), and no store file is created.
    auto r = install_signed_deny_list(dir.path(), test::shared_pki().transport_root.cert_pem, "");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // A store failure comes back as persist_deny_list gives it, unwrapped.
    auto failed = install_signed_deny_list(dir / "missing", test::shared_pki().transport_root.cert_pem,
                                           test::shared_pki().signed_deny_list({.version = 1, .fingerprints = {kFpA}}));
    // The temporary file is written first, so a missing directory fails at that write, with the
    // .tmp path in the message.
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().message().starts_with("write " + (dir / "missing" / "deny-list.json.tmp").string()))
        << failed.error().message();
}

// apply_delivered_deny_list reads the pinned root from certs/transport-root.crt under the data
// directory and stores the list in certs. It reports through log lines: a warning when the root
// cannot be read, an info line when the list changes, and a warning carrying the install error
// when it is refused. An empty delivery, or a list that changes nothing, logs nothing.
TEST(DenyListInstall, DeliveredOnTheStream) {
    TempDir data;
    const path certs = data / "certs";
    const std::string good = test::shared_pki().signed_deny_list({.version = 3, .fingerprints = {kFpA}});
    const char* kCannotRead = "Cannot read the pinned transport root to verify a delivered deny-list — ignoring";
    const char* kRejected = "Rejected a delivered deny-list (signature/scope/version) — keeping the current one";
    const char* kUpdated =
        "Root-signed deny-list updated — a revoked intermediate will be rejected on the next reconnect";

    // No transport root pinned yet.
    std::filesystem::create_directories(certs);
    auto run = test::run_logged([&] {
        apply_delivered_deny_list(data.path(), "");  // nothing delivered: nothing said
        apply_delivered_deny_list(data.path(), good);
        return 0;
    });
    // Two calls, one event: the empty delivery is silent, so the single warning, with a non-empty
    // error field, comes from the second call.
    ASSERT_EQ(events_of(run).size(), 1u) << run.err;
    EXPECT_EQ(events_of(run)[0].value("message", ""), kCannotRead);
    EXPECT_EQ(events_of(run)[0].value("level", ""), "WARN");
    EXPECT_EQ(events_of(run)[0].value("target", ""), "qx_collector::lifecycle");
    EXPECT_FALSE(events_of(run)[0].value("error", "").empty());

    put_file(certs / "transport-root.crt", test::shared_pki().transport_root.cert_pem);
    run = test::run_logged([&] {
        apply_delivered_deny_list(data.path(), good);
        apply_delivered_deny_list(data.path(), good);  // nothing new: nothing said
        // Version 2 after 3 has been accepted is a replay; the warning's error field is the
        // install step's message unchanged.
        apply_delivered_deny_list(data.path(), test::shared_pki().signed_deny_list({.version = 2, .fingerprints = {kFpB}}));
        return 0;
    });
    ASSERT_EQ(events_of(run).size(), 2u) << run.err;
    EXPECT_EQ(events_of(run)[0].value("message", ""), kUpdated);
    EXPECT_EQ(events_of(run)[0].value("level", ""), "INFO");
    EXPECT_EQ(events_of(run)[0].value("target", ""), "qx_collector::lifecycle");
    EXPECT_EQ(events_of(run)[1].value("message", ""), kRejected);
    EXPECT_EQ(events_of(run)[1].value("level", ""), "WARN");
    EXPECT_EQ(events_of(run)[1].value("error", ""),
              "merge delivered deny-list: deny-list version 2 regresses below the accepted version 3 — refusing "
              "(replay)");
    // The refused list left the store with version 3's content, kFpA alone.
    EXPECT_EQ(load_deny_list(certs).revoked_fingerprints, std::vector<std::string>{kFpA});
}

}  // namespace
}  // namespace qx::collector

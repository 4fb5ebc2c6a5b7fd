/*
 * Verifies, decodes and merges signed deny lists of revoked fingerprints. A delivered envelope is
 * parsed by decode_deny_list and its scope is checked. Its body is then rendered again in
 * canonical form by deny_list_signed_bytes, and the hex signature is checked against each P-384
 * key taken from the pinned root certificates; the first key that verifies accepts the body.
 * check_deny_list_version and merge_deny_list then fold the body into a CumulativeDenyList, whose
 * fingerprints are kept normalised, sorted and deduplicated so that revokes can binary-search
 * them. serialize_cumulative_deny_list and parse_cumulative_deny_list store and reload that
 * record.
 */
#include "core/keys/deny_list.hpp"

#include <algorithm>
#include <iterator>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "core/keys/openssl_ptr.hpp"
#include "core/keys/pem.hpp"
#include "core/text.hpp"

namespace qx {

namespace {

// P-384 field elements are 48 bytes. So r and s take 48 bytes each (a 96-byte signature), and an
// uncompressed point takes 1 + 48 + 48 = 97 bytes.
constexpr size_t kP384FieldSize = 48;
constexpr size_t kSignatureSize = 2 * kP384FieldSize;
constexpr size_t kP384PointSize = 1 + 2 * kP384FieldSize;  // uncompressed: 0x04, x, y

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

// A P-384 key from the subject public key of a certificate: only the bit
// string's content counts, and only an uncompressed point on the curve
// makes a key. Anything else (another curve, RSA, ...) gives no key, which
// never verifies.
PkeyPtr p384_key_of(X509* cert) {
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
    // The length is checked before point[0] is read, so that read stays in bounds; a first byte
    // other than 0x04 (a compressed or hybrid encoding) is refused.
    if (!bits || static_cast<size_t>(ASN1_STRING_length(bits)) != kP384PointSize) return nullptr;
    const unsigned char* point = ASN1_STRING_get0_data(bits);
    if (point[0] != 0x04) return nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    PkeyPtr key;
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    // Each step runs only when the one before it succeeded. Importing a point that is not on the
    // curve fails, which leaves key empty.
    if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-384", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, kP384PointSize) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
        EVP_PKEY* raw = nullptr;
        if (EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) == 1) key.reset(raw);
    }
    // This cleanup runs on every path; the OpenSSL free functions accept null for steps that were
    // never reached.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // Failures are expected here for roots that are not P-384, so their queue entries are dropped
    // rather than left for a later take_openssl_error to report.
    ERR_clear_error();
    return key;
}

// The public keys of the pinned roots, in the order of their certificates
// (an entry is empty when its key cannot verify a deny list).
Result<std::vector<PkeyPtr>> pinned_root_keys(std::string_view pem_text) {
    std::vector<PkeyPtr> keys;
    size_t certs = 0;
    // Sections that are not certificates are skipped, but one certificate that fails to decode
    // fails the whole call. certs counts certificates, not usable keys, so a PEM holding only RSA
    // roots passes here and is refused only at verification.
    pem::Reader reader(pem_text);
    while (true) {
        auto next = reader.next();
        if (!next.ok()) return std::move(next).error().context("parse root cert PEM");
        if (!*next) break;
        if ((*next)->label != "CERTIFICATE") continue;
        X509Ptr cert = parse_der_exact((*next)->der.view());
        if (!cert) return Error(pem::take_openssl_error()).context("parse root certificate DER");
        ++certs;
        // An unusable key still takes a null slot, which keeps keys in step with their
        // certificates.
        keys.push_back(p384_key_of(cert.get()));
    }
    if (certs == 0) return Error("no certificate found in the pinned root PEM");
    return keys;
}

// ECDSA P-384 / SHA-384 over `message`, the signature in the fixed-width form.
bool verify_p384(EVP_PKEY* key, std::string_view message, const std::vector<uint8_t>& sig) {
    // r and s are read big-endian from the fixed 96 bytes and encoded again as DER, the form
    // EVP_DigestVerify takes for ECDSA.
    if (!key || sig.size() != kSignatureSize) return false;
    ECDSA_SIG* ecdsa = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(sig.data(), kP384FieldSize, nullptr);
    BIGNUM* s = BN_bin2bn(sig.data() + kP384FieldSize, kP384FieldSize, nullptr);
    bool ok = false;
    if (ecdsa && r && s && ECDSA_SIG_set0(ecdsa, r, s) == 1) {
        r = s = nullptr;  // owned by ecdsa now
        unsigned char* der = nullptr;
        int der_len = i2d_ECDSA_SIG(ecdsa, &der);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        ok = der_len > 0 && md && EVP_DigestVerifyInit(md, nullptr, EVP_sha384(), nullptr, key) == 1 &&
             EVP_DigestVerify(md, der, static_cast<size_t>(der_len),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
        EVP_MD_CTX_free(md);
        OPENSSL_free(der);
    }
    // BN_free on null does nothing, so r and s are freed here only when ECDSA_SIG_set0 did not
    // take them.
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(ecdsa);
    ERR_clear_error();
    return ok;
}

Result<std::vector<std::string>> string_array(const json::Value& v, std::string_view what) {
    // Any element that is not a string fails the whole array; `what` names it in the error.
    if (!v.is_array()) return make_error("`{}`: expected an array of strings", what);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const json::Value& item : v) {
        auto s = json::as_string(item, what);
        if (!s.ok()) return std::move(s).error();
        out.push_back(std::move(*s));
    }
    return out;
}

// Reads the required member `key` of an object with `conv` into `dest`.
template <typename T, typename Conv>
Status read_field(const json::Value& obj, const char* key, Conv&& conv, T& dest) {
    // A missing member and a wrong type both return their error unchanged; dest is written only on
    // success.
    auto m = json::member(obj, key);
    if (!m.ok()) return std::move(m).error();
    auto r = conv(**m, key);
    if (!r.ok()) return std::move(r).error();
    dest = std::move(*r);
    return {};
}

}  // namespace

// The binary search is valid only because merge_deny_list and parse_cumulative_deny_list keep the
// list sorted and without duplicates.
bool CumulativeDenyList::revokes(std::string_view fingerprint) const {
    return std::binary_search(revoked_fingerprints.begin(), revoked_fingerprints.end(),
                              normalize_fingerprint(fingerprint));
}

Result<DenyListBody> deserialize_deny_list_body(const json::Value& value) {
    if (!value.is_object()) return Error("`body`: expected an object");
    DenyListBody body;
    // The keys are read in this order, so when several are missing the first one reported is the
    // earliest here.
    QX_TRY(read_field(value, "scope", json::as_string, body.scope));
    QX_TRY(read_field(value, "version", json::as_u64, body.version));
    QX_TRY(read_field(value, "issued_at_ms", json::as_i64, body.issued_at_ms));
    QX_TRY(read_field(value, "expires_at_ms", json::as_i64, body.expires_at_ms));
    QX_TRY(read_field(value, "revoked_fingerprints", string_array, body.revoked_fingerprints));
    return body;
}

Result<DenyList> decode_deny_list(std::string_view text) {
    auto decode = [&]() -> Result<DenyList> {
        auto v = json::parse_strict(text);
        if (!v.ok()) return std::move(v).error();
        if (!v->is_object()) return Error("expected a JSON object");
        auto b = json::member(*v, "body");
        if (!b.ok()) return std::move(b).error();
        auto body = deserialize_deny_list_body(**b);
        if (!body.ok()) return std::move(body).error();
        DenyList list;
        list.body = std::move(*body);
        // The signature is read after the body, so a bad body is reported before a missing
        // signature.
        QX_TRY(read_field(*v, "signature", json::as_string, list.signature));
        return list;
    };
    return decode().context("decode deny-list envelope");
}

// Only ASCII A–Z are lowered, so " AB:cd " becomes "ab:cd".
std::string normalize_fingerprint(std::string_view fingerprint) {
    std::string out(text::trim(fingerprint));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// For example, fingerprints [" B", "a", "b"] become ["a","b"], giving
// {"scope":"transport","version":7,...,"revoked_fingerprints":["a","b"]}. The numbers are printed
// as plain decimals, with a minus sign for negative times.
std::string deny_list_signed_bytes(const DenyListBody& body) {
    std::vector<std::string> fps;
    fps.reserve(body.revoked_fingerprints.size());
    for (const std::string& fp : body.revoked_fingerprints) fps.push_back(normalize_fingerprint(fp));
    std::sort(fps.begin(), fps.end());
    fps.erase(std::unique(fps.begin(), fps.end()), fps.end());

    std::string out = "{\"scope\":";
    append_json_string(out, body.scope);
    out += fmt::format(",\"version\":{},\"issued_at_ms\":{},\"expires_at_ms\":{},\"revoked_fingerprints\":[",
                       body.version, body.issued_at_ms, body.expires_at_ms);
    for (size_t i = 0; i < fps.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, fps[i]);
    }
    out += "]}";
    return out;
}

Result<uint8_t> next_hex_byte(std::string_view& hex) {
    // The size is checked before indexing, and hex is advanced only on success; "a7" gives 10 << 4
    // | 7 = 0xa7.
    if (hex.size() < 2) return Error("invalid hex digit");
    int hi = text::hex_digit_value(hex[0]), lo = text::hex_digit_value(hex[1]);
    if (hi < 0 || lo < 0) return Error("invalid hex digit");
    hex.remove_prefix(2);
    return static_cast<uint8_t>(hi << 4 | lo);
}

Result<std::vector<uint8_t>> decode_deny_list_signature(std::string_view text) {
    std::string_view hex = text::trim(text);
    // The character check comes before the length check, so "abz" reports a non-hex character
    // rather than an odd length. Empty or blank text decodes to no bytes, which verify_p384 then
    // refuses for its size.
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return text::hex_digit_value(c) >= 0; }))
        return Error("hex string contains a non-hex character").context("decode deny-list signature hex");
    if (hex.size() % 2 != 0) return Error("hex string has an odd length").context("decode deny-list signature hex");
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    while (!hex.empty()) {
        auto b = next_hex_byte(hex);
        if (!b.ok()) return std::move(b).error().context("decode deny-list signature hex");
        out.push_back(*b);
    }
    return out;
}

Result<DenyListBody> verify_signed_deny_list(std::string_view envelope, std::string_view pinned_root_pem) {
    auto list = decode_deny_list(envelope);
    if (!list.ok()) return std::move(list).error();
    DenyListBody& body = list->body;
    // The scope is checked before any decoding or cryptographic work.
    if (body.scope != kDenyListScope)
        return make_error("deny-list scope '{}' does not match the expected scope '{}'", body.scope, kDenyListScope);
    // The message comes from the parsed body, not from the received bytes. An envelope with
    // differently ordered, cased or duplicated fingerprints therefore still verifies when its
    // canonical form was signed.
    const std::string message = deny_list_signed_bytes(body);
    auto sig = decode_deny_list_signature(list->signature);
    if (!sig.ok()) return std::move(sig).error();
    auto keys = pinned_root_keys(pinned_root_pem);
    if (!keys.ok()) return std::move(keys).error();
    // Null keys simply fail in verify_p384, so roots that cannot verify are passed over. The body
    // returned keeps its fingerprints as delivered.
    for (const PkeyPtr& key : *keys)
        if (verify_p384(key.get(), message, *sig)) return std::move(body);
    return Error("deny-list signature does not verify against any pinned root anchor");
}

Status check_deny_list_version(const DenyListBody& body, const CumulativeDenyList& current) {
    // The floor is checked first, so its message takes precedence. With floor 5 and accepted
    // version 9, body version 3 is refused by the floor, 7 as a regression, and 9 or more passes.
    if (body.version < current.floor)
        return make_error(
            "deny-list version {} is below the enrolment-pinned floor {} — refusing (replay against a fresh/wiped "
            "collector)",
            body.version, current.floor);
    if (body.version < current.version)
        return make_error("deny-list version {} regresses below the accepted version {} — refusing (replay)",
                          body.version, current.version);
    return {};
}

bool merge_deny_list(CumulativeDenyList& record, const DenyListBody& body) {
    auto& list = record.revoked_fingerprints;
    // The same result as inserting each new entry at its sorted place, in
    // O(n log n): a delivered list of thousands would otherwise move the
    // stored entries once per insertion.
    std::vector<std::string> fresh;
    for (const std::string& fp : body.revoked_fingerprints) {
        std::string n = normalize_fingerprint(fp);
        // Only entries absent from the stored list are gathered, so duplicates within the body are
        // removed only by the deduplication below.
        if (!std::binary_search(list.begin(), list.end(), n)) fresh.push_back(std::move(n));
    }
    const bool grew = !fresh.empty();
    if (grew) {
        std::sort(fresh.begin(), fresh.end());
        fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
        // The stored length is taken before appending; inplace_merge then joins the sorted runs
        // [0, stored) and [stored, end). For example, [a, c] plus fresh [b] becomes [a, c, b] and
        // then [a, b, c].
        const auto stored = static_cast<std::ptrdiff_t>(list.size());
        list.reserve(list.size() + fresh.size());
        std::move(fresh.begin(), fresh.end(), std::back_inserter(list));
        std::inplace_merge(list.begin(), list.begin() + stored, list.end());
    }
    // After check_deny_list_version the new version is never lower, and the expiry only rises. An
    // equal version that adds nothing returns false, so the caller stores nothing.
    const bool version_changed = record.version != body.version;
    record.version = body.version;
    record.expires_at_ms = std::max(record.expires_at_ms, body.expires_at_ms);
    return version_changed || grew;
}

std::string serialize_cumulative_deny_list(const CumulativeDenyList& record) {
    json::Value v = json::Value::object();
    v["version"] = record.version;
    v["expires_at_ms"] = record.expires_at_ms;
    v["revoked_fingerprints"] = json::Value::array();
    for (const std::string& fp : record.revoked_fingerprints) v["revoked_fingerprints"].push_back(fp);
    v["floor"] = record.floor;
    return json::write_pretty(v);
}

Result<CumulativeDenyList> parse_cumulative_deny_list(std::string_view text) {
    auto v = json::parse_strict(text);
    if (!v.ok()) return std::move(v).error();
    if (!v->is_object()) return Error("expected a JSON object");
    CumulativeDenyList record;
    QX_TRY(read_field(*v, "version", json::as_u64, record.version));
    QX_TRY(read_field(*v, "expires_at_ms", json::as_i64, record.expires_at_ms));
    QX_TRY(read_field(*v, "revoked_fingerprints", string_array, record.revoked_fingerprints));
    // A record without floor keeps 0, so the floor guard then passes any version.
    if (const json::Value* floor = json::find(*v, "floor")) {
        auto f = json::as_u64(*floor, "floor");
        if (!f.ok()) return std::move(f).error();
        record.floor = *f;
    }
    auto& l = record.revoked_fingerprints;
    // A list is sorted only when it is out of order or holds duplicates; its entries are not
    // normalised here.
    if (!std::is_sorted(l.begin(), l.end()) || std::adjacent_find(l.begin(), l.end()) != l.end()) {
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
    }
    return record;
}

}  // namespace qx

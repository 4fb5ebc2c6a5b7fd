/*
 * Reads the pins out of an enrolment token and checks a server's transport root against them.
 * split_enrolment_token yields the fingerprint and the deny-list floor, and check_pin_copied_whole
 * vets the fingerprint's form on its own. check_transport_root, given the response, hashes each
 * certificate of the returned PEM bundle and finds the one the pin names. It then holds the rest
 * of the bundle to that certificate through root_rule_breach. pin_deny_list_floor raises the
 * stored floor from the token's value.
 */
#include "collector/enrolment/enrol_token.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "collector/enrolment/deny_list_store.hpp"
#include "collector/enrolment/enrol.hpp"
#include "core/log/log_targets.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/openssl_ptr.hpp"
#include "core/keys/pem.hpp"
#include "core/log/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace qx::collector {

namespace {

// The DER of each CERTIFICATE block that decodes, in order.
std::vector<std::string> certificate_ders(std::string_view pem_text) {
    std::vector<std::string> out;
    pem::Reader reader(pem_text);
    while (true) {
        auto next = reader.next();
        // A block that fails to decode is skipped and the scan goes on; an empty result means
        // there are no more blocks and ends it.
        if (!next.ok()) continue;
        if (!*next) break;
        if ((*next)->label == "CERTIFICATE") out.emplace_back((*next)->der.view());
    }
    return out;
}

// Whether `fp` (trimmed, lower case) has the form of a SHA-256 fingerprint.
bool whole_sha256_hex(std::string_view fp) {
    return fp.size() == 64 &&
           fp.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Lower-case hex of the SHA-256 of `der`, 64 characters; it is empty if the digest fails, which
// then equals no non-empty pin.
std::string sha256_hex(std::string_view der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    return hex_lower(std::span<const uint8_t>(digest, len));
}

// Whether `cert` was signed with the key of `root`.
bool signed_by(X509* cert, X509* root) {
    EVP_PKEY* key = X509_get0_pubkey(root);
    return key && X509_verify(cert, key) == 1;
}

// The index of the first certificate that breaks the root rule, or nothing.
std::optional<size_t> root_rule_breach(const std::vector<std::string>& ders, size_t pinned) {
    // The pinned certificate must parse, name itself as its issuer and verify with its own key;
    // otherwise the breach is reported at its own index.
    X509Ptr root = parse_der_exact(ders[pinned]);
    if (!root || X509_NAME_cmp(X509_get_subject_name(root.get()), X509_get_issuer_name(root.get())) != 0 ||
        !signed_by(root.get(), root.get()))
        return pinned;
    for (size_t i = 0; i < ders.size(); ++i) {
        // Copies of the pinned root in the bundle are allowed. Everything else must be a CA
        // certificate signed by the root's key, so a bundle [intermediate, root] pinned at index 1
        // passes only if the intermediate is a CA that the root signed.
        if (i == pinned || ders[i] == ders[pinned]) continue;
        X509Ptr cert = parse_der_exact(ders[i]);
        if (!cert || X509_check_ca(cert.get()) < 1 || !signed_by(cert.get(), root.get())) return i;
    }
    return std::nullopt;
}

}  // namespace

TokenPins split_enrolment_token(std::string_view token) {
    TokenPins pins;
    std::vector<std::string_view> parts;
    // Splits on dots into at most four parts, the fourth ending at the next dot.
    // "id.x.ab12.7.more" gives id, x, ab12 and 7, so the floor is 7, and "id.x" pins nothing. An
    // empty third part, as in "id.x..5", leaves the fingerprint unset.
    for (size_t start = 0;;) {
        size_t dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos || parts.size() == 4) break;
        start = dot + 1;
    }
    if (parts.size() >= 3 && !parts[2].empty()) pins.fingerprint = std::string(parts[2]);
    if (parts.size() >= 4) pins.floor = text::parse_u64(text::trim(parts[3]));
    return pins;
}

Status check_pin_copied_whole(const TokenPins& pins) {
    if (!pins.fingerprint || whole_sha256_hex(text::lower_ascii(text::trim(*pins.fingerprint)))) return {};
    return make_error("{} Nothing was sent to the fleet server, so the token is still good.", kTokenNotCopiedWhole);
}

Result<std::string> check_transport_root(const std::optional<std::string>& fingerprint, std::string_view server,
                                         const std::string& transport_root, const std::string& ca_cert) {
    const bool no_root = text::is_blank(transport_root);
    const std::string shown_server = shown_server_address(server);
    if (fingerprint) {
        if (no_root)
            return make_error(
                "Enrolment aborted: the server at {} returned no transport root, but the token pins one. Rebuild "
                "the fleet server to the P1 transport-chain version.",
                shown_server);
        // The pin is compared trimmed and with ASCII upper case folded to lower, because the hex
        // from sha256_hex is lower case.
        std::string want(text::trim(*fingerprint));
        for (char& c : want)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const std::vector<std::string> ders = certificate_ders(transport_root);
        std::optional<size_t> match;
        // The first certificate whose hash equals the pin is taken as the root.
        for (size_t i = 0; i < ders.size() && !match; ++i)
            if (sha256_hex(ders[i]) == want) match = i;
        if (!match) {
            std::string received;
            for (const std::string& fp : pem_cert_fingerprints(transport_root)) {
                if (!received.empty()) received += ", ";
                received += fp;
            }
            return make_error(
                "{}Enrolment aborted: the transport root received from {} does not match the fingerprint pinned in "
                "the enrolment token (pinned {} [{} bytes]; received [{}] [bundle {} bytes]). This can mean the "
                "token was minted under a root that has since been replaced — or that the enrolment channel is "
                "being intercepted. Verify the server and mint a fresh token.",
                whole_sha256_hex(want) ? "" : fmt::format("{} ", kTokenNotCopiedWhole), shown_server, *fingerprint,
                fingerprint->size(), received, transport_root.size());
        }
        if (auto breach = root_rule_breach(ders, *match))
            return make_error(
                "Enrolment aborted: the transport root received from {} does not end in the pinned root "
                "(certificate #{}). Verify the server and mint a fresh token.",
                shown_server, *breach);
        QX_INFO(log::kEnrolLogTarget, "Transport root verified against the token's pinned fingerprint");
    }
    // Without a pin nothing above runs, and the returned root is taken as it is; a blank root
    // falls back to the CA bundle.
    return no_root ? ca_cert : transport_root;
}

Status pin_deny_list_floor(const std::filesystem::path& cert_dir, uint64_t floor) {
    CumulativeDenyList list = load_deny_list(cert_dir);
    // An equal or higher stored floor is kept and nothing is written, so a token's floor can only
    // raise it.
    if (list.floor >= floor) return {};
    list.floor = floor;
    auto st = persist_deny_list(cert_dir, list);
    if (!st)
        QX_WARN(log::kEnrolLogTarget, "Failed to persist the enrolment-pinned deny-list floor",
                {"error", st.error().compact()});
    else
        QX_INFO(log::kEnrolLogTarget, "Pinned the deny-list version floor from the enrolment token", {"floor", floor});
    return st;
}

}  // namespace qx::collector

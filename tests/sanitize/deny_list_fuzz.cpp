// Feeds arbitrary bytes to the deny list's readers: the delivered envelope
// (decoded, its signature text read, and verified against a fixed P-384
// root whose signed list is among the seeds) and the stored record, which
// must be written and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/keys/deny_list.hpp"

namespace {

// A self-signed P-384 root made for these runs only.
constexpr std::string_view kRootPem = R"(
-----BEGIN CERTIFICATE-----
MIIBuzCCAUKgAwIBAgIUTHTimyd+mU46J0i/5zeJ6OaoXq8wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJZnV6eiByb290MCAXDTI2MTIxNDA2MDk0OFoYDzIxMjYxMTIw
MDYwOTQ4WjAUMRIwEAYDVQQDDAlmdXp6IHJvb3QwdjAQBgcqhkjOPQIBBgUrgQQA
IgNiAASbZv4N1ohwf9sEIFPEzdcRNWGcLw3X4IX/eQd3k220Vox/0U16TSSMKSeo
N0o0yv72fxXEGC1NhrpZMyHOAL1YvCfTdNAWZLy12x5Vg3olzJM3qmWolFeATwAh
9TeBX9WjUzBRMB0GA1UdDgQWBBSpahw9uDRADJEU39/i7i4aJa+TgjAfBgNVHSME
GDAWgBSpahw9uDRADJEU39/i7i4aJa+TgjAPBgNVHRMBAf8EBTADAQH/MAoGCCqG
SM49BAMCA2cAMGQCMGRxV5CNCXhZN7PXJ0qorsZVIdMNk9MlqJqCtoxusRul9DYD
3skh9sMBsqh0JZZB3AIwONqfrYGV/1IxQeFsPzqR1UTaF1KymWqofXPscJA1D4QV
B5rWCPRzyv+Y4rNeES/7
-----END CERTIFICATE-----
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto list = qx::decode_deny_list(text)) {
        (void)qx::deny_list_signed_bytes(list->body);
        (void)qx::decode_deny_list_signature(list->signature);
    }
    if (auto body = qx::verify_signed_deny_list(text, kRootPem)) {
        qx::CumulativeDenyList record;
        if (qx::check_deny_list_version(*body, record)) (void)qx::merge_deny_list(record, *body);
    }
    if (auto record = qx::parse_cumulative_deny_list(text)) {
        auto again = qx::parse_cumulative_deny_list(qx::serialize_cumulative_deny_list(*record));
        if (!again || again->version != record->version || again->expires_at_ms != record->expires_at_ms ||
            again->floor != record->floor || again->revoked_fingerprints != record->revoked_fingerprints)
            std::abort();
    }
    return 0;
}

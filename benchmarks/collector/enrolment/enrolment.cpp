// Enrolment and deny-list costs: a key pair with its signing request; a
// signed list of 10,000 fingerprints installed over a stored 10,000 (verify,
// merge, persist) with the stored file's size; loading that 20,000-entry
// store; and one lookup in a SharedDenyList of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "collector/enrolment/deny_list_install.hpp"
#include "collector/enrolment/deny_list_store.hpp"
#include "core/keys/certs.hpp"
#include "core/keys/csr.hpp"
#include "core/fs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pki.hpp"

namespace {

using namespace qx;
using namespace qx::collector;

// A fingerprint-shaped text: the SHA-256 of a label.
std::string fingerprint(const std::string& label) {
    // SHA-256 writes 32 bytes and sets n to that length, so hex_lower returns 64 lowercase hex
    // characters.
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(label.data(), label.size(), d, &n, EVP_sha256(), nullptr);
    return hex_lower(std::span<const uint8_t>(d, n));
}

// Labels run from prefix-0 to prefix-(count-1), so the same prefix and count always give the same
// list, and the "stored" and "new" sets do not overlap.
std::vector<std::string> fingerprints(const char* prefix, size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) out.push_back(fingerprint(fmt::format("{}-{}", prefix, i)));
    return out;
}

// Built once on first use and never freed, so every benchmark shares one test PKI.
const test::TestPki& pki() {
    static const test::TestPki* p = new test::TestPki;
    return *p;
}

CumulativeDenyList stored_10k() {
    // The stored list has version 1, below the version 2 of the envelope installed over it.
    CumulativeDenyList list{.version = 1, .expires_at_ms = 1, .revoked_fingerprints = fingerprints("stored", 10000)};
    std::sort(list.revoked_fingerprints.begin(), list.revoked_fingerprints.end());
    return list;
}

void BM_GenerateKeyAndCsr(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(generate_key_and_csr("collector-host"));
}
BENCHMARK(BM_GenerateKeyAndCsr)->Unit(benchmark::kMillisecond);

void BM_InstallDenyList10kOver10k(benchmark::State& state) {
    test::TempDir dir;
    const CumulativeDenyList stored = stored_10k();
    const std::string envelope = pki().signed_deny_list({.version = 2, .fingerprints = fingerprints("new", 10000)});
    const std::string root = pki().transport_root.cert_pem;
    for (auto _ : state) {
        // Rewriting the 10,000-entry file outside the timed region gives each timed install the
        // same starting store, not the 20,000 entries left by the previous install.
        state.PauseTiming();
        if (!persist_deny_list(dir.path(), stored).ok()) state.SkipWithError("persist failed");
        state.ResumeTiming();
        auto r = install_signed_deny_list(dir.path(), root, envelope);
        // The install counts as failed if it returns an error or returns false.
        if (!r.ok() || !*r) state.SkipWithError("install failed");
    }
    // This is the file size after the last install, with 10,000 stored and 10,000 new entries
    // merged.
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "deny-list.json"));
    state.counters["envelope_bytes"] = static_cast<double>(envelope.size());
}
BENCHMARK(BM_InstallDenyList10kOver10k)->Unit(benchmark::kMillisecond);

// The 20,000-entry store the installation leaves.
const std::filesystem::path& store_20k() {
    // The store is built lazily on first call and its directory is never removed, so the load and
    // lookup benchmarks read the same file.
    static test::TempDir* dir = [] {
        auto* d = new test::TempDir;
        CumulativeDenyList list = stored_10k();
        for (auto& fp : fingerprints("new", 10000)) list.revoked_fingerprints.push_back(fp);
        std::sort(list.revoked_fingerprints.begin(), list.revoked_fingerprints.end());
        (void)persist_deny_list(d->path(), list);
        return d;
    }();
    return dir->path();
}

void BM_LoadDenyList20k(benchmark::State& state) {
    const auto& dir = store_20k();
    for (auto _ : state) benchmark::DoNotOptimize(load_deny_list(dir));
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "deny-list.json"));
}
BENCHMARK(BM_LoadDenyList20k)->Unit(benchmark::kMillisecond);

void BM_SharedDenyListLookup(benchmark::State& state) {
    // "new-777" is one of the 20,000 stored entries and "absent" is not, so alternating between
    // them times a hit and a miss in turn.
    auto shared = SharedDenyList::load(store_20k());
    const std::string hit = fingerprint("new-777");
    const std::string miss = fingerprint("absent");
    bool flip = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(shared->revokes(flip ? hit : miss));
        flip = !flip;
    }
}
BENCHMARK(BM_SharedDenyListLookup);

}  // namespace

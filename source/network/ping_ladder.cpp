/*
 * Carries out one reachability ladder and the pure steps it is built from. run_ping_ladder takes
 * the gateway from the route probe, builds the target list, probes every target on its own thread,
 * may ask the router for its ping directory, merges the router's figures into its own results by
 * address, then summarises, judges and renders them. The shared PingState is locked only around
 * short steps: reserving the router query, storing a parsed router reply, copying fresh router
 * results, and the final publish. Router results stay in the state across ladders, so one reply
 * serves every ladder within kRouterResultTtl of its arrival.
 */
#include "source/network/ping_ladder.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "source/network/failover.hpp"

namespace qx {

namespace {

// Null when v is not an object or lacks the key; otherwise a pointer into v, valid only as long as
// v is.
const json::Value* member_of(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// A number with a finite value, else none.
std::optional<double> finite_number(const json::Value* v) {
    if (!v || !v->is_number()) return std::nullopt;
    double d = v->get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

std::string text_member(const json::Value& obj, std::string_view key) {
    const json::Value* v = member_of(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Every caller passes a non-empty vector: summarise checks first, and ladder_verdict averages only
// after its own_loss and own_latency checks, with router_latency always as long as own_loss.
double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

// Verdict without router data. Any reachable public target gives Healthy, unless local targets
// exist and none answered; for example, a silent gateway beside a public target at 20 ms reads
// LocalNetwork. With no public target up, both kinds are needed to judge: local up means Upstream
// and local down means LocalNetwork. Only one kind present, or no targets at all, is Inconclusive.
PingVerdict verdict_from_targets(std::span<const PingTargetResult> own) {
    if (own.empty()) return PingVerdict::Inconclusive;
    bool any_local = false, any_public = false, local_up = false, public_up = false;
    for (const auto& r : own) {
        // Reachable means a latency was recorded, whatever the loss.
        bool up = r.latency_ms.has_value();
        if (is_local_address(r.address)) {
            any_local = true;
            local_up = local_up || up;
        } else {
            any_public = true;
            public_up = public_up || up;
        }
    }
    if (public_up) return any_local && !local_up ? PingVerdict::LocalNetwork : PingVerdict::Healthy;
    if (!any_local || !any_public) return PingVerdict::Inconclusive;
    return local_up ? PingVerdict::Upstream : PingVerdict::LocalNetwork;
}

// One decimal for a finite value; a missing or non-finite value becomes JSON null, so the report
// never carries nan or inf.
void append_number(std::string& out, std::optional<double> v) {
    if (v && std::isfinite(*v)) fmt::format_to(std::back_inserter(out), "{:.1f}", *v);
    else out += "null";
}

}  // namespace

std::string_view ping_verdict_word(PingVerdict v) {
    switch (v) {
        case PingVerdict::Healthy: return "healthy";
        case PingVerdict::LocalNetwork: return "local_network";
        case PingVerdict::Upstream: return "upstream";
        case PingVerdict::Inconclusive: return "inconclusive";
    }
    // Reached only for a value outside the four enumerators, such as one cast from a stored
    // integer.
    return "inconclusive";
}

std::vector<PingTarget> ladder_run_targets(const std::optional<std::string>& gateway, std::vector<PingTarget> targets) {
    // The gateway goes first, labelled "Gateway", with ICMP and port 0. The cut below drops
    // entries from the end, so the gateway always survives it.
    if (gateway) targets.insert(targets.begin(), PingTarget{*gateway, "Gateway", false, 0});
    if (targets.size() > kMaxPingTargets) targets.resize(kMaxPingTargets);
    return targets;
}

// Averages latency over reachable targets only, but loss over every target, with unreachable ones
// counting their loss_pct (100 by default). For example, latencies 20 and 40 plus one silent
// target give targets_reachable 2, avg_ms 30 and loss_pct (0+0+100)/3 ≈ 33.3. No targets at all
// give loss 100 and no avg_ms.
PingSummary summarise(std::span<const PingTargetResult> own) {
    PingSummary s;
    s.targets_total = own.size();
    std::vector<double> latencies;
    double loss = 0;
    for (const auto& r : own) {
        if (r.latency_ms && std::isfinite(*r.latency_ms)) latencies.push_back(*r.latency_ms);
        loss += r.loss_pct;
    }
    s.targets_reachable = latencies.size();
    if (!latencies.empty()) s.avg_ms = mean(latencies);
    s.loss_pct = own.empty() ? 100.0 : loss / static_cast<double>(own.size());
    return s;
}

PingVerdict ladder_verdict(std::span<const PingTargetResult> own, std::span<const PingTargetResult> router) {
    // Only the router's entries for targets the collector probed are
    // comparable with its own results.
    std::vector<PingTargetResult> working;
    for (const auto& r : router) {
        auto mine = std::find_if(own.begin(), own.end(), [&](const PingTargetResult& o) { return o.address == r.address; });
        if (mine == own.end()) continue;
        // The router's entry keeps its router figures, label and location, but takes the
        // collector's own latency and loss.
        PingTargetResult w = r;
        w.latency_ms = mine->latency_ms;
        w.loss_pct = mine->loss_pct;
        working.push_back(std::move(w));
    }
    // With no shared address the router cannot be compared, so the verdict falls back to local
    // versus public targets.
    if (working.empty()) return verdict_from_targets(own);

    std::vector<double> own_loss, router_loss, own_latency, router_latency;
    for (const auto& w : working) {
        // Only entries where the router has a latency and at most 1 % loss count as a baseline;
        // the router's loss is already in percent after parse_dish_ping's scaling.
        if (!w.router_latency_ms || !w.router_loss_pct || *w.router_loss_pct > 1.0) continue;
        own_loss.push_back(w.loss_pct);
        router_loss.push_back(*w.router_loss_pct);
        if (w.latency_ms && std::isfinite(*w.latency_ms)) own_latency.push_back(*w.latency_ms);
        router_latency.push_back(*w.router_latency_ms);
    }
    // Entries existed in common, but the router saw none of them cleanly, so the trouble is placed
    // beyond the site.
    if (own_loss.empty()) return PingVerdict::Upstream;
    double mine_loss = mean(own_loss), their_loss = mean(router_loss);
    // Blames the local network for a loss 3 points or more above the router's (for example, own 5
    // % against the router's 1 %), or for an own mean latency 60 ms or more above the router's
    // (120 against 40). Otherwise, both losses at 1 % or less read Healthy and anything between is
    // Inconclusive. own_latency holds only finite own latencies.
    if (mine_loss - their_loss >= 3.0) return PingVerdict::LocalNetwork;
    if (!own_latency.empty() && mean(own_latency) - mean(router_latency) >= 60.0) return PingVerdict::LocalNetwork;
    if (mine_loss <= 1.0 && their_loss <= 1.0) return PingVerdict::Healthy;
    return PingVerdict::Inconclusive;
}

// Accepts the reply wrapped in "getPing" or "get_ping", or bare. The results are an object keyed
// by target address, and each entry holds its service and location under "target" or directly.
// Missing results, or results that are not an object, give an empty list.
std::vector<PingTargetResult> parse_dish_ping(const json::Value& reply) {
    const json::Value* body = member_of(reply, "getPing");
    if (!body) body = member_of(reply, "get_ping");
    if (!body) body = &reply;
    const json::Value* results = member_of(*body, "results");
    std::vector<PingTargetResult> out;
    if (!results || !results->is_object()) return out;
    std::vector<std::string> keys;
    for (const auto& [key, value] : results->items()) keys.push_back(key);
    // Sorting the keys makes the order, and which entries survive the kMaxPingTargets cut,
    // independent of the JSON object's iteration order.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
        if (out.size() >= kMaxPingTargets) break;
        const json::Value& entry = (*results)[key];
        const json::Value* target = member_of(entry, "target");
        if (!target) target = &entry;
        PingTargetResult r;
        r.address = key;
        const json::Value* latency = member_of(entry, "latencyMs");
        if (!latency) latency = member_of(entry, "latency_ms");
        r.router_latency_ms = finite_number(latency);
        const json::Value* drop = member_of(entry, "dropRate");
        if (!drop) drop = member_of(entry, "drop_rate");
        // dropRate is a fraction, scaled to percent and clamped, so 0.02 becomes 2.0. A missing or
        // non-numeric rate reads 0 %, so router_loss_pct is always set here while
        // router_latency_ms may stay empty.
        r.router_loss_pct = std::clamp(finite_number(drop).value_or(0.0) * 100.0, 0.0, 100.0);
        r.label = text_member(*target, "service");
        r.location = text_member(*target, "location");
        out.push_back(std::move(r));
    }
    return out;
}

// Brackets are stripped from both ends, so "[fe80::1]" is tested as fe80::1. A port or zone suffix
// makes both parses fail, and the address then reads as public.
bool is_local_address(std::string_view address) {
    while (address.starts_with('[')) address.remove_prefix(1);
    while (address.ends_with(']')) address.remove_suffix(1);
    if (address == "localhost") return true;
    std::string text(address);
    unsigned char b[16];
    if (::inet_pton(AF_INET6, text.c_str(), b) == 1) {
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // IPv6 local means loopback, link-local fe80::/10 or unique-local fc00::/7.
        return std::equal(b, b + 16, loopback) || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] & 0xfe) == 0xfc;
    }
    // A dotted quad is at most 15 characters, so longer text is public without parsing.
    if (text.size() > 15 || ::inet_pton(AF_INET, text.c_str(), b) != 1) return false;
    // IPv4 local means 10/8, loopback 127/8, shared 100.64/10, link-local 169.254/16, 172.16/12 or
    // 192.168/16.
    return b[0] == 10 || b[0] == 127 || (b[0] == 100 && (b[1] & 0xc0) == 64) || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

std::string quote_blob_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (static_cast<unsigned char>(c) < 0x20) out += ' ';
        else out += c;
    }
    out += '"';
    return out;
}

std::string ping_report(std::span<const PingTargetResult> own) {
    std::string out = "[";
    for (const auto& r : own) {
        // Any length past the opening bracket means an object has been written, so a comma goes
        // before each later one.
        if (out.size() > 1) out += ',';
        out += "{\"a\":" + quote_blob_text(r.address) + ",\"s\":" + quote_blob_text(r.label) +
               ",\"l\":" + quote_blob_text(r.location) + ",\"d\":";
        append_number(out, r.latency_ms);
        out += ",\"dl\":";
        // A non-finite loss is reported as 100, while the other numbers may be null.
        append_number(out, std::isfinite(r.loss_pct) ? r.loss_pct : 100.0);
        out += ",\"r\":";
        append_number(out, r.router_latency_ms);
        out += ",\"rl\":";
        append_number(out, r.router_loss_pct);
        out += '}';
    }
    out += ']';
    return out;
}

// The defaults are set before the try, so a failure before any target is built still publishes an
// empty, Inconclusive result with the report "[]".
void run_ping_ladder(const LadderInputs& inputs, PingState& state, std::stop_token stop) {
    std::vector<PingTargetResult> own;
    PingSummary summary;
    PingVerdict verdict = PingVerdict::Inconclusive;
    std::string report = "[]";
    try {
        auto routes = probe_default_routes(stop);
        auto targets = ladder_run_targets(routes.gateway, ladder_ping_targets(inputs.configured, inputs.dish_address));
        for (const auto& t : targets) {
            PingTargetResult r;
            r.address = t.address;
            r.label = t.label;
            own.push_back(std::move(r));
        }

        // Every probe at once; each result goes to its own target.
        std::vector<std::optional<PingProbeResult>> probed(targets.size());
        {
            // The jthreads are joined when this block ends, so every probed[i] is final before the
            // loop below reads it. Each thread writes only its own slot, so the slots need no
            // lock.
            std::vector<std::jthread> probes;
            probes.reserve(targets.size());
            for (size_t i = 0; i < targets.size(); ++i)
                probes.emplace_back([&, i] {
                    try {
                        probed[i] = probe_target(targets[i], stop);
                    } catch (...) {
                        // An abnormal end leaves the target unreachable.
                    }
                });
        }
        // Targets without a probe result keep no latency and 100 % loss.
        for (size_t i = 0; i < own.size(); ++i)
            if (probed[i]) {
                own[i].latency_ms = probed[i]->latency_ms;
                own[i].loss_pct = probed[i]->loss_pct;
            }

        if (inputs.router && !stop.stop_requested()) {
            bool ask = false;
            {
                MutexLock lock(state.mu);
                // The next query time is reserved under the lock before the call and measured from
                // the ladder's start, so a failing or slow router call is not repeated before
                // kRouterQuerySpacing has passed.
                if (!state.next_router_query || inputs.start >= *state.next_router_query) {
                    state.next_router_query = inputs.start + kRouterQuerySpacing;
                    ask = true;
                }
            }
            if (ask) {
                auto reply = dish_call(*inputs.router, "get_ping");
                // A failed call, or a reply that is not strict JSON, leaves the earlier router
                // results and their arrival time in place.
                if (!reply) {
                    QX_DEBUG(kPingLogTarget, "router ping directory unavailable", {"error", reply.error().compact()});
                } else if (auto parsed = json::parse_strict(*reply)) {
                    auto results = parse_dish_ping(*parsed);
                    MutexLock lock(state.mu);
                    state.router_results = std::move(results);
                    // The arrival time is read after the reply, so the TTL counts from when the
                    // reply came.
                    state.router_results_at = inputs.clock->now();
                }
            }
        }

        std::vector<PingTargetResult> router;
        {
            MutexLock lock(state.mu);
            // Results older than kRouterResultTtl are left out, which leaves router empty and the
            // verdict to the own results.
            if (state.router_results_at && inputs.clock->now() - *state.router_results_at <= kRouterResultTtl)
                router = state.router_results;
        }
        // Router figures are copied by address; targets the router did not list keep no router
        // figures.
        for (auto& r : own) {
            auto it = std::find_if(router.begin(), router.end(),
                                   [&](const PingTargetResult& x) { return x.address == r.address; });
            if (it == router.end()) continue;
            r.router_latency_ms = it->router_latency_ms;
            r.router_loss_pct = it->router_loss_pct;
        }
        summary = summarise(own);
        verdict = ladder_verdict(own, router);
        report = ping_report(own);
    } catch (const std::exception& e) {
        QX_WARN(kPingLogTarget, "reachability ladder ended early; its targets read as unreachable",
                {"error", std::string(e.what())});
        // Every target already built is marked unreachable and judged without router data, so the
        // published row shows the failure rather than partial probes.
        for (auto& r : own) {
            r.latency_ms.reset();
            r.loss_pct = 100.0;
        }
        summary = summarise(own);
        verdict = ladder_verdict(own, {});
        try {
            report = ping_report(own);
        } catch (...) {
            report = "[]";
        }
    }
    // One lock around the publish keeps summary, results, report and verdict from the same run
    // together. Clearing blob_taken lets take_new_blobs hand out the new report, and
    // ladder_running is cleared on both paths.
    MutexLock lock(state.mu);
    state.summary = summary;
    state.results = std::move(own);
    state.report = std::move(report);
    state.blob_taken = false;
    state.verdict = verdict;
    state.ladder_running = false;
}

}  // namespace qx

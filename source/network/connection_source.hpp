// The connection source: on each sample it runs the link ladder (the
// reachability sweep, the check decision and, when it says so, the public
// address and carrier lookup) and records one row in metrics_connection
// with the link's health, the carrier, the public IP and the default-route
// facts.
//
// Thread contract: `sample` runs its work on a thread of its own and
// returns at once; the collection loop calls nothing else on the source
// until that future is ready (the state is guarded by a mutex all the same).
// The store operations use the caller's connection under its lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/store/summary_store.hpp"
#include "core/sync.hpp"
#include "source/network/connection_state.hpp"
#include "source/network/failover.hpp"
#include "source/network/link_decision.hpp"
#include "source/network/link_sweep.hpp"
#include "source/network/public_identity.hpp"
#include "source/source_settings.hpp"
#include "source/source.hpp"

namespace qx {

// What the source asks the outside world through; each defaults to the real
// thing and a test may put its own in place.
struct ConnectionSourceOptions {
    std::function<LinkSweep()> sweep = run_link_sweep;
    std::function<DefaultRouteProbe()> probe_routes = [] { return probe_default_routes(); };
    std::function<std::optional<std::string>(const std::string&)> interface_ipv4 = lookup_interface_ipv4;
    // The endpoints asked when no list is configured.
    LinkEndpoints defaults = default_link_endpoints();
    // The configured lists; none reads QX_CONNECTION_IP_URLS / _ASN_URLS.
    std::optional<std::vector<std::string>> ip_urls;
    std::optional<std::vector<std::string>> asn_urls;
    std::chrono::milliseconds identity_budget = kIdentityBudget;
};

// The row of one sample from its parts.
Result<Row> connection_row(int64_t now_ms, const ConnectionState& state, const LinkSweep& sweep,
                           const DefaultRouteProbe& probe);

class ConnectionSource final : public Source {
public:
    ConnectionSource(const ConnectionSettings& settings, ConnectionSourceOptions options);

    const SourceSchema& schema() const override { return connection_schema(); }
    SampleFuture sample(const SampleContext& ctx) override;
    bool request_recheck() override;
    std::optional<uint64_t> default_interval_ms() const override { return 30'000; }
    Result<int> store_row(StoreConnection& conn, std::string_view collector_id, const Row& row) override;
    Result<std::optional<Row>> latest_row(StoreConnection& conn, std::string_view collector_id) override;
    Result<std::vector<Row>> rows_since(StoreConnection& conn, std::string_view collector_id, int64_t since_ms,
                                        uint32_t limit) override;
    Result<std::vector<MeanSeries>> fleet_means_since(StoreConnection& conn, int64_t since_ms) override;
    Result<std::vector<MeanSeries>> fleet_means_for(StoreConnection& conn, std::span<const std::string> collector_ids,
                                                    int64_t since_ms) override;

    // One run of the ladder on the caller's thread (what `sample` runs).
    Result<std::vector<Row>> sample_now(int64_t now_ms);
    // A copy of the memory, for tests.
    ConnectionState state() const;

private:
    ConnectionSourceOptions options_;
    RawInsert insert_;
    mutable Mutex mu_;  // held for a whole sample
    ConnectionState state_ QX_GUARDED_BY(mu_);
    // Built at the first look-up that is due, never before: a site whose
    // look-ups are off, or whose link is down, does not load libcurl.
    std::unique_ptr<LinkClient> http_client_ QX_GUARDED_BY(mu_);
    // Why no client could be built (libcurl missing): said once, then the
    // look-ups are left out and the rest of each row is still recorded.
    std::optional<std::string> no_client_ QX_GUARDED_BY(mu_);
};

std::unique_ptr<ConnectionSource> new_connection_source(const ConnectionSettings& settings,
                                                        ConnectionSourceOptions options);
std::unique_ptr<ConnectionSource> new_connection_source(const ConnectionSettings& settings);

}  // namespace qx

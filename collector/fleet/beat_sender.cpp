#include "collector/fleet/beat_sender.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "collector/daemon/reconnect.hpp"
#include "collector/daemon/stop.hpp"
#include "collector/fleet/live_relay.hpp"
#include "core/env.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_rollup.hpp"
#include "core/text.hpp"
#include "source/column_format.hpp"
#include "source/summary.hpp"

namespace qx::collector {

namespace {

constexpr std::string_view kTarget = "qx_collector::stream";
constexpr auto kLateTick = std::chrono::milliseconds(5);

constexpr std::array<std::string_view, 5> kStarlinkLive{"downlink_mbps", "uplink_mbps", "ping_ms",
                                                         "obstruction_pct", "power_w"};
constexpr std::array<std::string_view, 3> kConnectionLive{"on_backup", "active_carrier_name", "rtt_ms"};
constexpr std::array<std::string_view, 2> kHostLive{"cpu_usage", "mem_used"};

int64_t bucket_floor(int64_t t) { return floor_to_width(t, kBeatBucketMs); }

void set_typed(pb::TypedValue& out, const CellValue& v) {
    if (const int64_t* i = v.if_int()) out.set_int_(*i);
    else if (const double* r = v.if_real()) out.set_real(*r);
    else if (const std::string* t = v.if_text()) out.set_text(*t);
}

// One column's summary in its wire form; an error only from the sketch.
Status to_beat_column(const ColumnDef& column, const ColumnSummary& summary, pb::BeatColumn& out) {
    out.set_name(column.name);
    if (const auto* m = std::get_if<MomentsSummary>(&summary)) {
        pb::MomentsSummary* w = out.mutable_moments();
        w->set_count(m->count);
        w->set_mean(m->mean);
        w->set_m2(m->m2);
        w->set_min(m->count ? m->min : 0.0);
        w->set_max(m->count ? m->max : 0.0);
        if (column.kind == ColumnKind::Tail && m->count > 0 && m->sketch) {
            auto bytes = encode_sketch(*m->sketch);
            if (!bytes) return std::move(bytes).error();
            w->set_sketch(std::string(bytes->begin(), bytes->end()));
        }
    } else if (const auto* s = std::get_if<StateSummary>(&summary)) {
        pb::StateSummary* w = out.mutable_state();
        w->set_count(s->count);
        if (!s->first.is_null()) set_typed(*w->mutable_first(), s->first);
        if (!s->last.is_null()) set_typed(*w->mutable_last(), s->last);
        w->set_changes(s->changes);
        w->set_first_ts(s->first_ts);
        w->set_last_ts(s->last_ts);
        w->set_last_change_ts(s->last_change_ts);
        for (const OccupiedEntry& e : s->occupied) {
            if (e.value.is_null()) continue;
            pb::OccupiedEntry* o = w->add_occupied();
            set_typed(*o->mutable_value(), e.value);
            o->set_ms(e.ms);
        }
    } else if (const auto* l = std::get_if<LastSummary>(&summary)) {
        pb::LastSummary* w = out.mutable_last();
        w->set_count(l->count);
        if (!l->last.is_null()) set_typed(*w->mutable_last(), l->last);
        w->set_last_ts(l->last_ts);
    }
    return {};
}

// The three things the sender waits for.
enum class Ready { Stop, Tick, Outbox };

}  // namespace

uint64_t beat_period_secs(const std::optional<std::string>& value) {
    if (!value) return 30;
    auto n = text::parse_u64(*value);
    if (!n) return 30;
    return std::clamp<uint64_t>(*n, 5, 300);
}

uint64_t beat_offset_ms(std::string_view collector_id) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : collector_id) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h % 25'000;
}

std::span<const std::string_view> heartbeat_columns(std::string_view domain) {
    if (domain == "starlink") return kStarlinkLive;
    if (domain == "connection") return kConnectionLive;
    if (domain == "host") return kHostLive;
    return {};
}

pb::Heartbeat build_heartbeat(CollectorState& state, int64_t tick_ms) {
    std::vector<std::pair<const SourceSchema*, Row>> rows;
    std::vector<const SourceSchema*> missing;
    {
        auto live = state.live_values.lock();
        for (const SourceSchema* s : state.schemas) {
            auto it = live->find(s->domain_key);
            if (it == live->end()) missing.push_back(s);
            else rows.emplace_back(s, it->second);
        }
    }
    if (!missing.empty()) {
        auto store = state.store.lock();
        for (const SourceSchema* s : missing) {
            auto row = latest_raw_row(*store, *s, state.collector_id);
            if (!row || !*row) continue;  // silently left out
            (*state.live_values.lock())[s->domain_key] = **row;
            rows.emplace_back(s, std::move(**row));
        }
    }
    pb::Heartbeat hb;
    hb.set_at_ms(tick_ms);
    for (const auto& [schema, row] : rows) {
        auto values = named_wire_values(schema->columns, row, heartbeat_columns(schema->domain_key));
        if (values.empty()) continue;
        pb::LiveDomain* d = hb.add_domains();
        d->set_domain(schema->domain_key);
        d->set_timestamp(row.timestamp);
        for (auto& [name, value] : values) {
            pb::LiveValue* v = d->add_values();
            v->set_name(name);
            if (const auto* f = std::get_if<float>(&value)) v->set_float_(*f);
            else if (const auto* i = std::get_if<int64_t>(&value)) v->set_int_(*i);
            else v->set_text(std::get<std::string>(std::move(value)));
        }
    }
    return hb;
}

std::variant<pb::SummaryBeat, BeatFailure> build_summary_beat(CollectorState& state, int64_t summary_cursor,
                                                             int64_t tick_ms, uint64_t offset_ms) {
    pb::SummaryBeat beat;
    const size_t n = state.schemas.size();
    if (n == 0) return beat;
    const size_t cap = std::max<size_t>(1, kMaxBeatBuckets / n);
    const int64_t upper = bucket_floor(sat_sub(tick_ms, static_cast<int64_t>(offset_ms)));
    const int64_t lower = summary_cursor >= 1 ? sat_add(summary_cursor, kBeatBucketMs) : 0;
    std::optional<int64_t> cursor;

    auto store = state.store.lock();
    for (const SourceSchema* schema : state.schemas) {
        const std::string& domain = schema->domain_key;
        auto next = next_raw_timestamp(*store, domain, state.collector_id, lower);
        if (!next) return BeatFailure{domain, std::move(next).error()};
        if (!*next) continue;
        int64_t s = std::max(bucket_floor(**next), lower);
        size_t taken = 0;
        int64_t newest = 0;
        // A window is summarised once it has ended by the cut-off.
        while (taken < cap) {
            const int64_t e = sat_add(s, kBeatBucketMs);
            if (e > upper) break;
            auto rows = read_raw_window(*store, *schema, state.collector_id, s, e);
            if (!rows) return BeatFailure{domain, std::move(rows).error()};
            if (rows->empty()) {
                auto t = next_raw_timestamp(*store, domain, state.collector_id, e);
                if (!t) return BeatFailure{domain, std::move(t).error()};
                if (!*t) break;
                s = std::max(bucket_floor(**t), e);
                continue;
            }
            const auto summaries = summarise_window(schema->columns, *rows, e);
            pb::BeatBucket* b = beat.add_buckets();
            b->set_domain(domain);
            b->set_schema_version(schema->schema_version);
            b->set_bucket_start(s);
            b->set_bucket_end(e);
            b->set_observed_count(rows->size());
            b->mutable_columns()->Reserve(static_cast<int>(schema->columns.size()));
            for (size_t i = 0; i < schema->columns.size() && i < summaries.size(); ++i) {
                if (auto st = to_beat_column(schema->columns[i], summaries[i], *b->add_columns()); !st)
                    return BeatFailure{domain, std::move(st).error(), true};
            }
            newest = s;
            ++taken;
            s = e;
        }
        if (taken) cursor = cursor ? std::min(*cursor, newest) : newest;
    }
    beat.set_cursor(cursor.value_or(0));
    return beat;
}

void run_beat_sender(std::stop_token cancel, CollectorState& state, std::shared_ptr<OutboundQueue> outbound,
                     CursorCell summary_cursor, const BeatSenderOptions& options) {
    const WallClock& wall = *options.wall;
    const SteadyClock& steady = *options.steady;
    Latch& stop = options.stop ? *options.stop : stop_signal();
    const auto draw = options.draw ? options.draw : UniformDraw(thread_uniform);
    const auto period = std::chrono::seconds(
        options.period_secs ? *options.period_secs : beat_period_secs(env_utf8("QX_SUMMARY_INTERVAL")));
    const uint64_t offset = beat_offset_ms(state.collector_id);
    uint64_t beat_seq = 0;
    auto due = steady.now() + period;

    const auto send = [&](pb::CollectorMessage msg) { return send_outbound(*outbound, std::move(msg), cancel, steady); };

    // One wake-up for the three signals; detached on every way out.
    Wakeup wakeup;
    stop.attach(&wakeup);
    state.live_outbox_signal.attach(&wakeup);
    struct Detach {
        Latch& stop;
        Notify& outbox;
        Wakeup* w;
        ~Detach() {
            stop.detach(w);
            outbox.detach(w);
        }
    } detach{stop, state.live_outbox_signal, &wakeup};

    while (!cancel.stop_requested()) {
        // Check the three in a rotating order from a random start.
        std::optional<Ready> ready;
        const uint64_t first = draw(0, 2);
        for (uint64_t k = 0; k < 3 && !ready; ++k) {
            switch ((first + k) % 3) {
            case 0:
                if (stop.is_raised()) ready = Ready::Stop;
                break;
            case 1:
                if (steady.now() >= due) ready = Ready::Tick;
                break;
            default:
                if (state.live_outbox_signal.try_take()) ready = Ready::Outbox;
                break;
            }
        }
        if (!ready) {
            wakeup.wait_until(cancel, due, steady);
            continue;
        }

        if (*ready == Ready::Stop) {
            pb::CollectorMessage msg;
            pb::Goodbye* g = msg.mutable_goodbye();
            g->set_at_ms(wall.now_ms());
            g->set_reason("operator-stop");
            send(std::move(msg));
            QX_INFO(kTarget, "Announced the stop to the fleet", {"event", "collector.goodbye_sent"});
            return;
        }

        if (*ready == Ready::Outbox) {
            for (const LiveItem& item : state.live_outbox.drain())
                if (!relay_live_item(item, state, send, wall)) return;
            continue;
        }

        // The tick: a late one moves the schedule.
        const auto taken = steady.now();
        due = taken - due > kLateTick ? taken + period : due + period;
        ++beat_seq;
        const int64_t tick_ms = wall.now_ms();
        {
            pb::CollectorMessage msg;
            *msg.mutable_heartbeat() = build_heartbeat(state, tick_ms);
            if (!send(std::move(msg))) {
                QX_INFO(kTarget, "Stream closed mid-heartbeat \u2014 sender exiting",
                        {"event", "collector.heartbeat_send_failed"});
                return;
            }
        }
        const int64_t cursor = summary_cursor->load(std::memory_order_acquire);
        log::Span span("beat", {{"beat_seq", beat_seq},
                                {"collector_id", state.collector_id},
                                {"cursor", cursor},
                                {"domains", state.schemas.size()}});
        auto built = build_summary_beat(state, cursor, tick_ms, offset);
        if (auto* failure = std::get_if<BeatFailure>(&built)) {
            if (failure->encoding)
                QX_WARN(kTarget, "Failed to encode summary \u2014 skipping this beat", {"event", "collector.beat_skipped"},
                        {"domain", failure->domain}, {"error", failure->error.compact()});
            else
                QX_WARN(kTarget, "Failed to build summary beat \u2014 skipping this beat",
                        {"event", "collector.beat_skipped"}, {"domain", failure->domain},
                        {"error", failure->error.compact()});
            continue;
        }
        auto& beat = std::get<pb::SummaryBeat>(built);
        const size_t buckets = static_cast<size_t>(beat.buckets_size());
        if (buckets == 0) continue;
        const int64_t shipped = beat.cursor();
        pb::CollectorMessage msg;
        *msg.mutable_summary_beat() = std::move(beat);
        if (!send(std::move(msg))) {
            QX_INFO(kTarget,
                    "Stream closed mid-send \u2014 built beat dropped (cursor unmoved, re-ships after reconnect); "
                    "sender exiting",
                    {"event", "collector.beat_send_failed"}, {"buckets", buckets});
            return;
        }
        state.beats_shipped.fetch_add(1);
        state.buckets_shipped.fetch_add(buckets);
        QX_DEBUG(kTarget, "Summary beat shipped", {"event", "collector.beat_shipped"}, {"buckets", buckets},
                 {"shipped_cursor", shipped});
    }
}

}  // namespace qx::collector

#include "collector/fleet/beat_sender.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <numeric>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "collector/fleet/reconnect.hpp"
#include "core/log/log_targets.hpp"
#include "collector/process/stop.hpp"
#include "collector/fleet/live_relay.hpp"
#include "core/env.hpp"
#include "core/log/log.hpp"
#include "core/saturating.hpp"
#include "core/store/summary_store.hpp"
#include "core/store/summary_store_rollup.hpp"
#include "core/text.hpp"
#include "source/column_format.hpp"
#include "core/schema/summary.hpp"

namespace qx::collector {

namespace {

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

// ---- Summary beats ----
//
// A beat is built in two steps that alternate: the rows of a run of finished
// windows are read under the store lock, a bounded number of cells at a time,
// and summarised and turned into wire buckets with the lock released. The
// size cap is applied once every domain has been read.

// Cells read under one hold of the store lock: a hold ends at the first
// window boundary past this many.
constexpr size_t kCellsPerHold = size_t{1} << 15;

// What a beat's encoding holds besides its buckets: the cursor's field (at
// most 11 bytes) and the CollectorMessage around the beat (at most 6).
constexpr size_t kBeatOverheadBytes = 17;

// Bytes the framing of a bucket inside a SummaryBeat adds to the bucket's own
// encoding: its key and its length.
size_t framed_size(size_t bucket_bytes) {
    return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(bucket_bytes) + bucket_bytes;
}

// One domain's finished windows, read in runs. Windows are laid out as they
// always were: the first at the bucket of the first row (never before the
// lower bound), each next one right after the last non-empty one, and after a
// gap at the bucket of the next row (never before the end of the empty window
// that follows the last one).
struct DomainReader {
    const SourceSchema* schema = nullptr;
    size_t index = 0;            // the domain's position in the configuration
    int64_t from = 0;            // the next read takes rows at or after this
    std::optional<int64_t> last_end;  // the end of the last window summarised
    size_t taken = 0;            // windows summarised
    size_t bytes = 0;            // their framed size
    bool done = false;

    void start(const SourceSchema* s, size_t i, int64_t lower) {
        schema = s;
        index = i;
        from = lower;
        last_end.reset();
        taken = 0;
        bytes = 0;
        done = false;
    }

    struct Window {
        int64_t start;
        size_t first;  // index into rows
        size_t count;
    };
    std::vector<Row> rows;       // reused from run to run
    size_t used = 0;             // rows of this run
    std::vector<Window> windows;

    // The window that holds `t`, a row's timestamp at or after `from`.
    int64_t window_for(int64_t t, int64_t lower) const {
        if (!last_end) return std::max(bucket_floor(t), lower);
        if (t < sat_add(*last_end, kBeatBucketMs)) return *last_end;
        return std::max(bucket_floor(t), sat_add(*last_end, kBeatBucketMs));
    }

    Row& next_row() {
        if (used == rows.size()) rows.emplace_back();
        Row& r = rows[used++];
        r.domain_key = schema->domain_key;
        r.values.resize(schema->columns.size());
        return r;
    }

    // Reads the next run of windows ending by `upper`, at most `cap` windows in
    // all. Holds nothing itself: the caller holds the store lock.
    Status read_run(StoreConnection& conn, const std::string& sql, std::string_view collector_id, int64_t lower,
                    int64_t upper, size_t cap) {
        used = 0;
        windows.clear();
        auto st = conn.prepare(sql);
        if (!st) return std::move(st).error();
        QX_TRY(st->bind_text(1, collector_id));
        QX_TRY(st->bind_int(2, from));
        QX_TRY(st->bind_int(3, upper));
        const size_t columns = schema->columns.size();
        size_t cells = 0;
        std::optional<int64_t> open_start;  // the window being filled
        size_t open_first = 0;
        const auto close_window = [&] {
            windows.push_back(Window{*open_start, open_first, used - open_first});
            last_end = sat_add(*open_start, kBeatBucketMs);
            from = *last_end;
            open_start.reset();
        };
        for (;;) {
            auto more = st->step();
            if (!more) return std::move(more).error();
            if (!*more) break;
            auto ts = st->get_int(0);
            if (!ts) return std::move(ts).error();
            if (open_start && *ts >= sat_add(*open_start, kBeatBucketMs)) {
                close_window();
                if (taken + windows.size() >= cap) {
                    done = true;
                    return {};
                }
                if (cells >= kCellsPerHold) return {};
            }
            if (!open_start) {
                const int64_t s = window_for(*ts, lower);
                // A window is summarised once it has ended by the cut-off.
                if (sat_add(s, kBeatBucketMs) > upper) break;
                open_start = s;
                open_first = used;
            }
            QX_TRY(read_raw_row_into(*st, *schema, next_row()));
            cells += columns;
        }
        // No row after the open window: it holds every row it will get.
        if (open_start) close_window();
        done = true;
        return {};
    }
};

struct ReadyBucket {
    size_t domain;
    int64_t start;
    size_t bytes;  // framed
    pb::BeatBucket bucket;
};

// Summarises the windows of the reader's last run into wire buckets.
Status summarise_run(DomainReader& reader, std::vector<ReadyBucket>& out) {
    const SourceSchema& schema = *reader.schema;
    for (const auto& w : reader.windows) {
        const int64_t e = sat_add(w.start, kBeatBucketMs);
        std::span<const Row> rows(reader.rows.data() + w.first, w.count);
        const auto summaries = summarise_window(schema.columns, rows, e);
        ReadyBucket ready{reader.index, w.start, 0, {}};
        pb::BeatBucket& b = ready.bucket;
        b.set_domain(schema.domain_key);
        b.set_schema_version(schema.schema_version);
        b.set_bucket_start(w.start);
        b.set_bucket_end(e);
        b.set_observed_count(w.count);
        b.mutable_columns()->Reserve(static_cast<int>(schema.columns.size()));
        for (size_t i = 0; i < schema.columns.size() && i < summaries.size(); ++i)
            QX_TRY(to_beat_column(schema.columns[i], summaries[i], *b.add_columns()));
        ready.bytes = framed_size(b.ByteSizeLong());
        reader.bytes += ready.bytes;
        out.push_back(std::move(ready));
    }
    reader.taken += reader.windows.size();
    return {};
}

// The buckets a beat takes: the oldest first, across domains, while they
// fit in `max_bytes`. The oldest goes whatever its size, so that every beat
// moves on; with `whole_oldest_start`, every bucket of the oldest start
// does.
std::vector<bool> buckets_that_fit(const std::vector<ReadyBucket>& ready, size_t max_bytes, bool whole_oldest_start) {
    std::vector<bool> keep(ready.size(), false);
    if (ready.empty()) return keep;
    std::vector<size_t> order(ready.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return ready[x].start < ready[y].start; });
    const int64_t oldest = ready[order.front()].start;
    size_t total = kBeatOverheadBytes;
    for (size_t k : order) {
        const bool goes_anyway = whole_oldest_start ? ready[k].start == oldest : total == kBeatOverheadBytes;
        if (!goes_anyway && total + ready[k].bytes > max_bytes) break;
        total += ready[k].bytes;
        keep[k] = true;
    }
    return keep;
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

pb::Heartbeat build_heartbeat(const IdentityContext& identity, LiveContext& live_ctx, StoreCell& store_cell,
                              int64_t tick_ms) {
    std::vector<std::pair<const SourceSchema*, Row>> rows;
    std::vector<const SourceSchema*> missing;
    {
        auto live = live_ctx.live_values.lock();
        for (const SourceSchema* s : identity.schemas) {
            auto it = live->find(s->domain_key);
            if (it == live->end()) missing.push_back(s);
            else rows.emplace_back(s, it->second);
        }
    }
    if (!missing.empty()) {
        auto store = store_cell.lock();
        for (const SourceSchema* s : missing) {
            auto row = latest_raw_row(*store, *s, identity.collector_id);
            if (!row || !*row) continue;  // silently left out
            (*live_ctx.live_values.lock())[s->domain_key] = **row;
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

std::variant<pb::SummaryBeat, BeatFailure> build_summary_beat(const IdentityContext& identity, StoreCell& store_cell,
                                                             int64_t summary_cursor, int64_t tick_ms,
                                                             uint64_t offset_ms, size_t max_bytes) {
    pb::SummaryBeat beat;
    const size_t n = identity.schemas.size();
    if (n == 0) return beat;
    const size_t cap = std::max<size_t>(1, kMaxBeatBuckets / n);
    const int64_t upper = bucket_floor(sat_sub(tick_ms, static_cast<int64_t>(offset_ms)));
    const int64_t lower = summary_cursor >= 1 ? sat_add(summary_cursor, kBeatBucketMs) : 0;

    // Each domain's buckets, oldest first, the domains in configuration
    // order. A domain is read no further once its buckets alone fill a beat.
    std::vector<ReadyBucket> ready;
    DomainReader reader;
    for (size_t d = 0; d < n; ++d) {
        const SourceSchema& schema = *identity.schemas[d];
        const std::string sql = raw_window_sql(schema);
        reader.start(&schema, d, lower);
        while (!reader.done && reader.bytes < max_bytes) {
            {
                auto store = store_cell.lock();
                if (auto st = reader.read_run(*store, sql, identity.collector_id, lower, upper, cap); !st)
                    return BeatFailure{schema.domain_key, std::move(st).error()};
            }
            if (auto st = summarise_run(reader, ready); !st)
                return BeatFailure{schema.domain_key, std::move(st).error(), true};
        }
    }
    if (ready.empty()) return beat;

    // The buckets of the oldest start go in whatever their size, so that
    // every beat moves the cursor on.
    const std::vector<bool> keep = buckets_that_fit(ready, max_bytes, true);

    // The cursor: the newest bucket sent of each domain that sent some, and
    // just before the first bucket left out of each domain that sent none.
    std::vector<std::optional<int64_t>> sent(n), left(n);
    for (size_t k = 0; k < ready.size(); ++k) {
        if (keep[k]) sent[ready[k].domain] = ready[k].start;
        else if (!left[ready[k].domain]) left[ready[k].domain] = ready[k].start;
    }
    std::optional<int64_t> cursor;
    for (size_t d = 0; d < n; ++d) {
        std::optional<int64_t> bound = sent[d];
        if (!bound && left[d]) bound = sat_sub(*left[d], kBeatBucketMs);
        if (bound) cursor = cursor ? std::min(*cursor, *bound) : *bound;
    }

    beat.mutable_buckets()->Reserve(static_cast<int>(std::count(keep.begin(), keep.end(), true)));
    for (size_t k = 0; k < ready.size(); ++k)
        if (keep[k]) *beat.add_buckets() = std::move(ready[k].bucket);
    beat.set_cursor(cursor.value_or(0));
    return beat;
}

std::variant<pb::SummaryBeat, BeatFailure> build_carried_beat(const IdentityContext& identity, StoreCell& store_cell,
                                                             const std::map<std::string, CarriedSpans>& carried,
                                                             int64_t summary_cursor, int64_t tick_ms,
                                                             uint64_t offset_ms, std::vector<CarriedShipped>& shipped,
                                                             size_t max_bytes) {
    pb::SummaryBeat beat;
    shipped.clear();
    const size_t n = identity.schemas.size();
    if (n == 0 || summary_cursor < 1 || carried.empty()) return beat;
    const size_t cap = std::max<size_t>(1, kMaxBeatBuckets / n);
    const int64_t cut = bucket_floor(sat_sub(tick_ms, static_cast<int64_t>(offset_ms)));
    const int64_t acked_end = sat_add(summary_cursor, kBeatBucketMs);

    struct Read {
        size_t domain;
        int64_t lower;
        int64_t upper;
        bool done;
    };
    std::vector<Read> reads;
    std::vector<ReadyBucket> ready;
    DomainReader reader;
    for (size_t d = 0; d < n; ++d) {
        const SourceSchema& schema = *identity.schemas[d];
        auto it = carried.find(schema.domain_key);
        if (it == carried.end() || it->second.empty()) continue;
        const CarriedTimes& oldest = it->second.front();
        const int64_t lower = bucket_floor(oldest.from_ms);
        const int64_t upper = std::min({cut, acked_end, sat_add(bucket_floor(oldest.to_ms), kBeatBucketMs)});
        if (upper <= lower) continue;
        const std::string sql = raw_window_sql(schema);
        reader.start(&schema, d, lower);
        while (!reader.done && reader.bytes < max_bytes) {
            const size_t before = ready.size();
            {
                auto store = store_cell.lock();
                if (auto st = reader.read_run(*store, sql, identity.collector_id, lower, upper, cap); !st)
                    return BeatFailure{schema.domain_key, std::move(st).error()};
            }
            if (auto st = summarise_run(reader, ready); !st)
                return BeatFailure{schema.domain_key, std::move(st).error(), true};
            if (ready.size() == before && !reader.done) break;
        }
        // Read through `upper` only when neither the size nor the bucket cap
        // stopped the reader (at the cap it stops as done).
        reads.push_back(Read{d, lower, upper, reader.done && reader.bytes < max_bytes && reader.taken < cap});
    }
    if (reads.empty()) return beat;

    const std::vector<bool> keep = buckets_that_fit(ready, max_bytes, false);
    // Of each domain read: up to the first bucket left out, or through
    // its upper bound when none was.
    for (const Read& r : reads) {
        std::optional<int64_t> first_left;
        std::optional<int64_t> last_kept;
        for (size_t k = 0; k < ready.size(); ++k) {
            if (ready[k].domain != r.domain) continue;
            if (keep[k]) last_kept = std::max(last_kept.value_or(ready[k].start), ready[k].start);
            else if (!first_left || ready[k].start < *first_left) first_left = ready[k].start;
        }
        int64_t until = r.upper;
        if (first_left) until = *first_left;
        else if (!r.done) until = last_kept ? sat_add(*last_kept, kBeatBucketMs) : r.lower;
        if (until > r.lower) shipped.push_back(CarriedShipped{identity.schemas[r.domain]->domain_key, r.lower, until});
    }
    for (size_t k = 0; k < ready.size(); ++k)
        if (keep[k]) *beat.add_buckets() = std::move(ready[k].bucket);
    beat.set_cursor(summary_cursor);
    return beat;
}

namespace {

// How a tick's summary beat went.
enum class BeatOutcome { Done, Skipped, StreamClosed };

// The sender's loop and what it keeps from one wake-up to the next. Lives
// on the sender's thread alone.
class BeatSender {
public:
    BeatSender(std::stop_token cancel, BeatContexts contexts, std::shared_ptr<OutboundQueue> outbound,
               CursorCell summary_cursor, const BeatSenderOptions& options)
        : cancel_(std::move(cancel)),
          ctx_(contexts),
          outbound_(std::move(outbound)),
          summary_cursor_(std::move(summary_cursor)),
          wall_(*options.wall),
          steady_(*options.steady),
          stop_(options.stop ? *options.stop : stop_signal()),
          draw_(options.draw ? options.draw : UniformDraw(thread_uniform)),
          period_(options.period_secs ? *options.period_secs : beat_period_secs(env_utf8("QX_SUMMARY_INTERVAL"))),
          offset_(beat_offset_ms(ctx_.identity.collector_id)),
          due_(steady_.now() + period_),
          acks_before_(ctx_.shipping.summary_acks_seen.load()) {
        // One wake-up for the three signals; detached on every way out.
        stop_.attach(&wakeup_);
        ctx_.live.live_outbox_signal.attach(&wakeup_);
    }
    BeatSender(const BeatSender&) = delete;
    BeatSender& operator=(const BeatSender&) = delete;
    ~BeatSender() {
        stop_.detach(&wakeup_);
        ctx_.live.live_outbox_signal.detach(&wakeup_);
    }

    void run();

private:
    bool send(pb::CollectorMessage msg) { return send_outbound(*outbound_, std::move(msg), cancel_, steady_); }

    // Checks the three in a rotating order from a random start.
    std::optional<Ready> first_ready();

    void say_goodbye();

    // False when the stream closed.
    bool relay_outbox();

    // The tick: a late one moves the schedule. A stop comes first: its
    // goodbye is due, and the stop keeps the store from here on. False when
    // the stream closed.
    bool tick();

    // False when the stream closed.
    bool send_heartbeat(int64_t tick_ms);

    // The finished buckets past `cursor`; a beat that fails to build is
    // skipped.
    BeatOutcome ship_summary_beat(int64_t cursor, int64_t tick_ms);

    // The buckets a carry brought in behind the cursor: the ones the fleet
    // has acknowledged are taken off, then the next are sent. False when
    // the stream closed.
    bool ship_carried(int64_t tick_ms);

    // The carried beats the fleet has answered (it answers each summary
    // beat, in order) leave the carried times for good.
    void take_off_acknowledged();

    // The carried times less those of the beats still unanswered.
    std::map<std::string, CarriedSpans> carried_not_in_flight() const;

    void take_off(const std::vector<CarriedShipped>& shipped);

    std::stop_token cancel_;
    BeatContexts ctx_;
    std::shared_ptr<OutboundQueue> outbound_;
    CursorCell summary_cursor_;
    const WallClock& wall_;
    const SteadyClock& steady_;
    Latch& stop_;
    const UniformDraw draw_;
    const std::chrono::seconds period_;
    const uint64_t offset_;
    SteadyClock::time_point due_;
    uint64_t beat_seq_ = 0;
    Wakeup wakeup_;

    // The beats of carried buckets sent and not yet acknowledged, by their
    // number among this session's summary beats, with what each shipped.
    struct CarriedBeat {
        uint64_t number;
        std::vector<CarriedShipped> shipped;
    };
    uint64_t summary_beats_ = 0;
    const uint64_t acks_before_;
    std::deque<CarriedBeat> unacknowledged_;
};

void BeatSender::run() {
    while (!cancel_.stop_requested()) {
        const std::optional<Ready> ready = first_ready();
        if (!ready) {
            wakeup_.wait_until(cancel_, due_, steady_);
            continue;
        }
        switch (*ready) {
        case Ready::Stop:
            say_goodbye();
            return;
        case Ready::Outbox:
            if (!relay_outbox()) return;
            break;
        case Ready::Tick:
            if (!tick()) return;
            break;
        }
    }
}

std::optional<Ready> BeatSender::first_ready() {
    const uint64_t first = draw_(0, 2);
    for (uint64_t k = 0; k < 3; ++k) {
        switch ((first + k) % 3) {
        case 0:
            if (stop_.is_raised()) return Ready::Stop;
            break;
        case 1:
            if (steady_.now() >= due_) return Ready::Tick;
            break;
        default:
            if (ctx_.live.live_outbox_signal.try_take()) return Ready::Outbox;
            break;
        }
    }
    return std::nullopt;
}

void BeatSender::say_goodbye() {
    pb::CollectorMessage msg;
    pb::Goodbye* g = msg.mutable_goodbye();
    g->set_at_ms(wall_.now_ms());
    g->set_reason("operator-stop");
    send(std::move(msg));
    QX_INFO(log::kStreamLogTarget, "Announced the stop to the fleet", {"event", "collector.goodbye_sent"});
}

bool BeatSender::relay_outbox() {
    const SendFn send_fn = [this](pb::CollectorMessage m) { return send(std::move(m)); };
    for (const LiveItem& item : ctx_.live.live_outbox.drain())
        if (!relay_live_item(item, ctx_.identity, ctx_.live, send_fn, wall_)) return false;
    return true;
}

bool BeatSender::tick() {
    if (stop_.is_raised()) return true;
    const auto taken = steady_.now();
    due_ = taken - due_ > kLateTick ? taken + period_ : due_ + period_;
    ++beat_seq_;
    const int64_t tick_ms = wall_.now_ms();
    if (!send_heartbeat(tick_ms)) return false;
    if (stop_.is_raised()) return true;
    const int64_t cursor = summary_cursor_->load(std::memory_order_acquire);
    log::Span span("beat", {{"beat_seq", beat_seq_},
                            {"collector_id", ctx_.identity.collector_id},
                            {"cursor", cursor},
                            {"domains", ctx_.identity.schemas.size()}});
    switch (ship_summary_beat(cursor, tick_ms)) {
    case BeatOutcome::Skipped: return true;
    case BeatOutcome::StreamClosed: return false;
    case BeatOutcome::Done: break;
    }
    return ship_carried(tick_ms);
}

bool BeatSender::send_heartbeat(int64_t tick_ms) {
    pb::CollectorMessage msg;
    *msg.mutable_heartbeat() = build_heartbeat(ctx_.identity, ctx_.live, ctx_.store, tick_ms);
    if (send(std::move(msg))) return true;
    QX_INFO(log::kStreamLogTarget, "Stream closed mid-heartbeat \u2014 sender exiting",
            {"event", "collector.heartbeat_send_failed"});
    return false;
}

BeatOutcome BeatSender::ship_summary_beat(int64_t cursor, int64_t tick_ms) {
    auto built = build_summary_beat(ctx_.identity, ctx_.store, cursor, tick_ms, offset_);
    if (auto* failure = std::get_if<BeatFailure>(&built)) {
        if (failure->encoding)
            QX_WARN(log::kStreamLogTarget, "Failed to encode summary \u2014 skipping this beat",
                    {"event", "collector.beat_skipped"}, {"domain", failure->domain},
                    {"error", failure->error.compact()});
        else
            QX_WARN(log::kStreamLogTarget, "Failed to build summary beat \u2014 skipping this beat",
                    {"event", "collector.beat_skipped"}, {"domain", failure->domain},
                    {"error", failure->error.compact()});
        return BeatOutcome::Skipped;
    }
    auto& beat = std::get<pb::SummaryBeat>(built);
    const size_t buckets = static_cast<size_t>(beat.buckets_size());
    if (buckets == 0) return BeatOutcome::Done;
    const int64_t shipped = beat.cursor();
    pb::CollectorMessage msg;
    *msg.mutable_summary_beat() = std::move(beat);
    if (!send(std::move(msg))) {
        QX_INFO(log::kStreamLogTarget,
                "Stream closed mid-send \u2014 built beat dropped (cursor unmoved, re-ships after "
                "reconnect); sender exiting",
                {"event", "collector.beat_send_failed"}, {"buckets", buckets});
        return BeatOutcome::StreamClosed;
    }
    ++summary_beats_;
    ctx_.shipping.beats_shipped.fetch_add(1);
    ctx_.shipping.buckets_shipped.fetch_add(buckets);
    QX_DEBUG(log::kStreamLogTarget, "Summary beat shipped", {"event", "collector.beat_shipped"},
             {"buckets", buckets}, {"shipped_cursor", shipped});
    return BeatOutcome::Done;
}

bool BeatSender::ship_carried(int64_t tick_ms) {
    take_off_acknowledged();
    std::map<std::string, CarriedSpans> carried = carried_not_in_flight();
    if (carried.empty()) return true;
    std::vector<CarriedShipped> shipped;
    auto built = build_carried_beat(ctx_.identity, ctx_.store, carried, summary_cursor_->load(std::memory_order_acquire), tick_ms,
                                    offset_, shipped);
    if (auto* failure = std::get_if<BeatFailure>(&built)) {
        QX_WARN(log::kStreamLogTarget, "Failed to build the summaries of carried rows \u2014 tried again next beat",
                {"event", "collector.beat_skipped"}, {"domain", failure->domain},
                {"error", failure->error.compact()});
        return true;
    }
    auto& beat = std::get<pb::SummaryBeat>(built);
    const size_t buckets = static_cast<size_t>(beat.buckets_size());
    if (buckets == 0) {
        take_off(shipped);  // times without a row
        return true;
    }
    pb::CollectorMessage msg;
    *msg.mutable_summary_beat() = std::move(beat);
    if (!send(std::move(msg))) {
        QX_INFO(log::kStreamLogTarget,
                "Stream closed mid-send \u2014 beat of carried summaries dropped (re-ships after reconnect); "
                "sender exiting",
                {"event", "collector.beat_send_failed"}, {"buckets", buckets});
        return false;
    }
    ++summary_beats_;
    unacknowledged_.push_back(CarriedBeat{summary_beats_, std::move(shipped)});
    ctx_.shipping.beats_shipped.fetch_add(1);
    ctx_.shipping.buckets_shipped.fetch_add(buckets);
    QX_DEBUG(log::kStreamLogTarget, "Summary beat of carried rows shipped", {"event", "collector.beat_shipped"},
             {"buckets", buckets}, {"carried", true});
    return true;
}

void BeatSender::take_off_acknowledged() {
    while (!unacknowledged_.empty() &&
           ctx_.shipping.summary_acks_seen.load() - acks_before_ >= unacknowledged_.front().number) {
        take_off(unacknowledged_.front().shipped);
        unacknowledged_.pop_front();
    }
}

std::map<std::string, CarriedSpans> BeatSender::carried_not_in_flight() const {
    std::map<std::string, CarriedSpans> carried = *ctx_.carried_unshipped.lock();
    for (const CarriedBeat& b : unacknowledged_)
        for (const CarriedShipped& s : b.shipped)
            if (auto it = carried.find(s.domain); it != carried.end()) take_off_carried(it->second, s.from_ms, s.until_ms);
    return carried;
}

void BeatSender::take_off(const std::vector<CarriedShipped>& shipped) {
    auto carried = ctx_.carried_unshipped.lock();
    for (const CarriedShipped& s : shipped) {
        auto it = carried->find(s.domain);
        if (it == carried->end()) continue;
        take_off_carried(it->second, s.from_ms, s.until_ms);
        if (it->second.empty()) carried->erase(it);
    }
}

}  // namespace

void run_beat_sender(std::stop_token cancel, BeatContexts contexts, std::shared_ptr<OutboundQueue> outbound,
                     CursorCell summary_cursor, const BeatSenderOptions& options) {
    BeatSender(std::move(cancel), contexts, std::move(outbound), std::move(summary_cursor), options).run();
}

}  // namespace qx::collector

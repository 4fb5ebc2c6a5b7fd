/*
 * Defines the connection domain's schema once, in a function-local static whose initialisation C++
 * makes thread-safe. It maps a result row read in kConnectionQueryColumns order back into a Row,
 * seeds a ConnectionState from settings, and rounds values to one decimal. The schema's column
 * order, the query column list and the mapper's read order must all match.
 */
#include "source/network/connection_state.hpp"

#include <cmath>

namespace qx {

const SourceSchema& connection_schema() {
    static const SourceSchema schema = [] {
        // live, when given, becomes the LiveHint's last field, and headline becomes headline_rank;
        // unit, live and headline default to none.
        auto column = [](std::string name, std::string label, ValueType t, ColumnKind k, DisplayFormat d,
                         std::optional<std::string> unit = std::nullopt, std::optional<uint8_t> live = std::nullopt,
                         std::optional<uint8_t> headline = std::nullopt) {
            ColumnDef c;
            if (live) c.live_hint = LiveHint{std::nullopt, false, true, *live};
            c.name = std::move(name);
            c.label = std::move(label);
            c.unit = std::move(unit);
            c.headline_rank = headline;
            c.value_type = t;
            c.kind = k;
            c.display = d;
            return c;
        };
        using V = ValueType;
        using K = ColumnKind;
        using D = DisplayFormat;
        SourceSchema s;
        s.domain_key = "connection";
        s.title = "Network connection";
        // The order here is the order connection_row's values, kConnectionQueryColumns from column
        // 1 on, and map_connection_row's reads all follow.
        s.columns = {
            column("link_healthy", "Link healthy", V::Int, K::State, D::Hidden),
            column("on_backup", "On backup", V::Int, K::State, D::Hidden),
            column("rtt_ms", "Latency", V::Real, K::Tail, D::Number, "ms", 0, 1),
            column("loss_pct", "Loss", V::Real, K::Tail, D::Percent, std::nullopt, 1, 2),
            column("active_carrier_asn", "Carrier", V::Text, K::State, D::Number, std::nullopt, std::nullopt, 0),
            column("active_carrier_name", "Carrier name", V::Text, K::State, D::Plain),
            column("public_ip", "Public IP", V::Text, K::State, D::Plain),
            column("vpn_active", "VPN", V::Int, K::State, D::Plain),
            column("gateway", "Gateway", V::Text, K::State, D::Plain),
            column("active_interface", "Interface", V::Text, K::State, D::Plain),
            column("default_routes", "Default routes", V::Int, K::Level, D::Plain),
        };
        s.schema_version = 1;
        s.ordinal = 1;
        return s;
    }();
    return schema;
}

Result<Row> map_connection_row(const Statement& st) {
    // The timestamp starts at 0 and is taken from result column 0 before any value is read.
    Row row{"connection", {}, 0};
    auto ts = st.get_int(0);
    if (!ts) return std::move(ts).error();
    row.timestamp = *ts;
    row.values.reserve(11);
    auto int_at = [&](int col) -> Status {
        auto v = st.get_int(col);
        if (!v) return std::move(v).error();
        row.values.push_back(CellValue::Int(*v));
        return {};
    };
    auto real_at = [&](int col) -> Status {
        auto v = st.get_real(col);  // an INTEGER is read as its value
        if (!v) return std::move(v).error();
        row.values.push_back(CellValue::Real(*v));
        return {};
    };
    auto text_at = [&](int col) -> Status {
        auto v = st.get_text(col);
        if (!v) return std::move(v).error();
        row.values.push_back(CellValue::Text(std::move(*v)));
        return {};
    };
    // Columns 1 and 2 are the link and backup flags, 3 and 4 are latency and loss, 5 to 7 are the
    // carrier texts and public IP, 8 is the VPN flag, 9 and 10 are the gateway and interface, and
    // 11 is the route count.
    QX_TRY(int_at(1));
    QX_TRY(int_at(2));
    QX_TRY(real_at(3));
    QX_TRY(real_at(4));
    for (int col = 5; col <= 7; ++col) QX_TRY(text_at(col));
    QX_TRY(int_at(8));
    QX_TRY(text_at(9));
    QX_TRY(text_at(10));
    QX_TRY(int_at(11));
    return row;
}

ConnectionState new_connection_state(const ConnectionSettings& settings) {
    ConnectionState s;
    s.primary_asn = settings.primary_asn;
    s.asn_lookups_off = settings.asn_lookups_off;
    // An interval below 1000 ms falls back to 300000: 0 or 999 becomes 300000, while 1000 is kept.
    s.asn_interval_ms = settings.asn_interval_ms < 1000 ? 300'000 : settings.asn_interval_ms;
    return s;
}

// 12.345 becomes 123.45, rounds to 123, and gives 12.3. Halves round away from zero, so 0.05 gives
// 0.1.
double round_one_decimal(double x) { return std::round(x * 10.0) / 10.0; }

}  // namespace qx

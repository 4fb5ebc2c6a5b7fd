/*
 * Checks schema validation and row building. Small builders assemble ColumnDef and SourceSchema
 * values, and validation_error turns validate_schema's Status into its message text, which is
 * empty on success. Table-driven cases pin the exact message for each rule and which failing check
 * is reported first. Further cases cover how build_row puts named cells into column order, and how
 * CellValue converts to SqlValue.
 */
#include "core/schema/schema.hpp"

#include <gtest/gtest.h>

#include "core/store/summary_store.hpp"

namespace qx {
namespace {

// Builds a column whose label equals its name. The defaults give an Int Level column shown Plain,
// so each case spells out only the fields its rule looks at.
ColumnDef col(std::string name, ValueType t = ValueType::Int, ColumnKind k = ColumnKind::Level,
              DisplayFormat d = DisplayFormat::Plain) {
    ColumnDef c;
    c.name = std::move(name);
    c.label = c.name;
    c.value_type = t;
    c.kind = k;
    c.display = d;
    return c;
}

ColumnDef hinted(std::string name, uint8_t priority, ColumnKind k = ColumnKind::Level,
                 DisplayFormat d = DisplayFormat::Plain) {
    // Hinted columns are Real, so the hint cases fail on column kind or display rather than on
    // value type.
    ColumnDef c = col(std::move(name), ValueType::Real, k, d);
    // A live hint with the given priority. The cases use it to reject hints on State, Last and
    // Hidden columns, and to reject a priority used twice.
    c.live_hint = LiveHint{std::nullopt, false, true, priority};
    return c;
}

ColumnDef chip(std::string name, ValueType t, ColumnKind k) {
    ColumnDef c = col(std::move(name), t, k);
    // The cases accept a chip only on a State column of Int or Text type.
    c.alert_chip = true;
    return c;
}

ColumnDef ratio(std::string name, std::string denominator) {
    ColumnDef c = col(std::move(name), ValueType::Int, ColumnKind::Level, DisplayFormat::RatioPercent);
    // Names the column the percentage is taken against. Validation accepts a declared column,
    // including one declared later or the column itself.
    c.ratio_denominator = std::move(denominator);
    return c;
}

SourceSchema schema(std::string key, std::vector<ColumnDef> cols) {
    SourceSchema s;
    s.domain_key = std::move(key);
    // The title is fixed; only the key and the columns vary between cases.
    s.title = "T";
    s.columns = std::move(cols);
    return s;
}

std::string validation_error(const SourceSchema& s, std::vector<const SourceSchema*> accepted = {}) {
    Status st = validate_schema(s, accepted);
    // An empty string means the schema passed, so a passing case can expect "".
    return st ? std::string() : st.error().message();
}

TEST(Schema, NameRule) {
    struct Case {
        std::string name;
        const char* want;  // nullptr: passes
    };
    // Boundary cases: 32 bytes pass and 33 fail, and the empty name fails the length rule. The
    // name é is more than one byte, so it fails the first-letter rule when it leads and the
    // character rule otherwise.
    const Case cases[] = {
        {"a_1", nullptr},
        {"ping", nullptr},
        {std::string(32, 'a'), nullptr},
        {std::string(33, 'a'), "must be 1–32 bytes"},
        {"", "must be 1–32 bytes"},
        {"Ping", "must start with a lowercase letter"},
        {"1ping", "must start with a lowercase letter"},
        {"_ping", "must start with a lowercase letter"},
        {"éa", "must start with a lowercase letter"},
        {"ping-2", "only [a-z0-9_] are allowed"},
        {"pingé", "only [a-z0-9_] are allowed"},
        {"ping\"x", "only [a-z0-9_] are allowed"},
        {"a b", "only [a-z0-9_] are allowed"},
    };
    for (const auto& c : cases) {
        auto got = name_rule_violation(c.name);
        // name_rule_violation returns an optional message, which is empty for a valid name.
        // value_or turns an unexpected pass into text that no wanted message matches.
        if (c.want == nullptr) EXPECT_FALSE(got) << c.name;
        else EXPECT_EQ(got.value_or("(passes)"), c.want) << c.name;
    }
}

TEST(Schema, ValidationMessages) {
    std::vector<ColumnDef> host_cols;
    // These are the host columns in the built-in order. The key 'host' passes only with this exact
    // list, so swapping the first two columns or dropping the last one both fail.
    for (const char* n : {"hostname", "cpu_usage", "cpu_count", "mem_total", "mem_used", "disk_total", "disk_used",
                          "load_1", "load_5", "load_15", "uptime_secs"})
        host_cols.push_back(col(n));
    auto host_reordered = host_cols;
    std::swap(host_reordered[0], host_reordered[1]);
    auto host_short = host_cols;
    host_short.pop_back();

    struct Case {
        const char* what;
        SourceSchema s;
        std::string want;  // empty: passes
    };
    // A message names the domain key, and adds the column after a dot when one column is at fault,
    // as in net.rtt-ms. In the priority case, the column without a hint does not count: the second
    // use of priority 0, c, is the one reported.
    const Case cases[] = {
        {"plain", schema("net", {col("a"), col("b")}), ""},
        {"bad key", schema("Net", {col("a")}), "domain_key 'Net': must start with a lowercase letter"},
        {"long key", schema(std::string(33, 'k'), {col("a")}),
         "domain_key '" + std::string(33, 'k') + "': must be 1–32 bytes"},
        {"no columns", schema("net", {}), "net: schema declares no columns"},
        {"bad column", schema("net", {col("ok"), col("rtt-ms")}), "net.rtt-ms: only [a-z0-9_] are allowed"},
        {"duplicate column", schema("net", {col("a"), col("b"), col("a")}), "net: duplicate column 'a'"},
        {"ratio later column", schema("net", {ratio("used", "total"), col("total")}), ""},
        {"ratio itself", schema("net", {ratio("used", "used")}), ""},
        {"ratio missing", schema("net", {ratio("used", "all")}),
         "net.used: ratio_denominator 'all' is not a declared column"},
        {"hint on State", schema("net", {hinted("s", 0, ColumnKind::State)}),
         "net.s: live_hint on a State column — instruments must be numeric"},
        {"hint on Last", schema("net", {hinted("s", 0, ColumnKind::Last)}),
         "net.s: live_hint on a Last column — instruments must be numeric"},
        {"hint on Hidden", schema("net", {hinted("h", 0, ColumnKind::Tail, DisplayFormat::Hidden)}),
         "net.h: live_hint on a Hidden column — a never-rendered helper cannot be a live instrument"},
        {"hint priorities", schema("net", {hinted("a", 0), col("x"), hinted("b", 1), hinted("c", 0)}),
         "net.c: duplicate live_hint priority 0"},
        {"chip Int State", schema("net", {chip("up", ValueType::Int, ColumnKind::State)}), ""},
        {"chip Text State", schema("net", {chip("up", ValueType::Text, ColumnKind::State)}), ""},
        {"chip Real State", schema("net", {chip("up", ValueType::Real, ColumnKind::State)}),
         "net.up: alert_chip on a Real column — the firing rule reads Int (non-zero) or Text (non-empty) only"},
        {"chip Level", schema("net", {chip("up", ValueType::Int, ColumnKind::Level)}),
         "net.up: alert_chip on a Level column — chips are State transitions"},
        {"host exact", schema("host", host_cols), ""},
        {"host reordered", schema("host", host_reordered),
         "domain_key 'host' is reserved for the built-in host source"},
        {"host short", schema("host", host_short), "domain_key 'host' is reserved for the built-in host source"},
        // Column checks come before the host check, in column order.
        {"first failure wins", schema("net", {col("B"), col("a"), col("a")}),
         "net.B: must start with a lowercase letter"},
    };
    // The default empty accepted list means only the schema's own rules apply here.
    for (const auto& c : cases) EXPECT_EQ(validation_error(c.s), c.want) << c.what;
}

// A key clashes only with schemas already accepted. Against b alone, 'ping' passes; with a in the
// list it fails, even though the columns differ.
TEST(Schema, DuplicateDomainKeyAgainstAccepted) {
    SourceSchema a = schema("ping", {col("x")});
    SourceSchema b = schema("net", {col("x")});
    SourceSchema again = schema("ping", {col("y")});
    EXPECT_EQ(validation_error(again, {&b}), "");
    EXPECT_EQ(validation_error(again, {&a, &b}), "duplicate domain_key 'ping'");
    // Checks of the schema itself come first.
    EXPECT_EQ(validation_error(schema("ping", {}), {&a}), "ping: schema declares no columns");
}

TEST(Schema, BuildRow) {
    SourceSchema s = schema("net", {col("a"), col("b", ValueType::Text), col("c", ValueType::Real)});

    // The cells are given out of column order (c, a, b). The row's values come back in the
    // declared order a, b, c.
    auto row = build_row(s, 1234, {{"c", CellValue::Real(1.5)}, {"a", CellValue::Int(7)}, {"b", CellValue::Text("x")}});
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->domain_key, "net");
    EXPECT_EQ(row->timestamp, 1234);
    EXPECT_EQ(row->values,
              (std::vector<CellValue>{CellValue::Int(7), CellValue::Text("x"), CellValue::Real(1.5)}));

    struct Case {
        const char* what;
        std::vector<NamedCell> cells;
        std::string want;
    };
    // A wrong number of cells gives the count message. With three cells, the names decide, and the
    // first bad pair in the given order sets the message.
    const Case cases[] = {
        {"too few", {{"a", CellValue::Int(1)}, {"b", CellValue::Null()}}, "net: expected 3 values, got 2"},
        {"too many",
         {{"a", CellValue::Int(1)}, {"b", CellValue::Null()}, {"c", CellValue::Null()}, {"d", CellValue::Null()}},
         "net: expected 3 values, got 4"},
        {"repeated", {{"a", CellValue::Int(1)}, {"b", CellValue::Null()}, {"a", CellValue::Int(2)}},
         "net: column 'a' supplied twice"},
        // The first failure in pair order is reported.
        {"unknown before repeat", {{"zz", CellValue::Int(1)}, {"a", CellValue::Null()}, {"a", CellValue::Null()}},
         "net: unknown column 'zz'"},
        {"repeat before unknown", {{"a", CellValue::Int(1)}, {"a", CellValue::Null()}, {"zz", CellValue::Null()}},
         "net: column 'a' supplied twice"},
    };
    for (const auto& c : cases) {
        auto r = build_row(s, 0, c.cells);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
}

TEST(Schema, CellsAndSqlValues) {
    // A default CellValue is Null. Int(3) and Real(3.0) compare unequal, so equality takes the
    // type into account, not only the number.
    EXPECT_TRUE(CellValue().is_null());
    EXPECT_EQ(CellValue::Int(3).type(), CellValue::Type::Int);
    EXPECT_NE(CellValue::Int(3), CellValue::Real(3.0));

    std::vector<CellValue> cells = {CellValue::Int(-4), CellValue::Real(2.5), CellValue::Text("abc"),
                                    CellValue::Null()};
    // clone_cells yields an equal vector for every cell type here, including Null.
    auto copy = clone_cells(cells);
    EXPECT_EQ(copy, cells);

    // cell_to_sql maps Int, Real and Text to alternatives 1, 2 and 3 of SqlValue, and maps Null to
    // SqlNull.
    EXPECT_EQ(cell_to_sql(cells[0]), SqlValue(std::in_place_index<1>, int64_t{-4}));
    EXPECT_EQ(cell_to_sql(cells[1]), SqlValue(std::in_place_index<2>, 2.5));
    EXPECT_EQ(cell_to_sql(cells[2]), SqlValue(std::in_place_index<3>, "abc"));
    EXPECT_EQ(cell_to_sql(cells[3]), SqlValue(SqlNull{}));
}

}  // namespace
}  // namespace qx

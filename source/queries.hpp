// Read queries the sources share over their raw tables and 5-minute tiers:
// one collector's newest row, its rows since a time, and every collector's
// series of 5-minute means of one column.
//
// The caller holds the store lock. Table and column names must be plain
// identifiers (a lower-case letter, then lower-case letters, digits and '_');
// anything else is refused before SQL is built, and names are quoted in the
// SQL. Values are always bound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/store/sql.hpp"
#include "core/schema/schema.hpp"

namespace qx {

// One collector's 5-minute means of one column, in bucket order.
struct MeanSeries {
    std::string collector_id;
    std::vector<double> means;
    bool operator==(const MeanSeries&) const = default;
};

// Turns the current result row (columns in the order of the query's column
// list) into a Row of the source's schema, or fails with a conversion error.
using RowMapper = std::function<Result<Row>(const Statement&)>;

// `columns` is a comma-separated list of column names ("timestamp, a, b").
Result<std::optional<Row>> query_latest(StoreConnection& conn, std::string_view table, std::string_view columns,
                                        std::string_view collector_id, const RowMapper& mapper);

// Rows strictly after `since_ms`, oldest first, at most `limit`; the first
// mapper failure ends the query.
Result<std::vector<Row>> query_since(StoreConnection& conn, std::string_view table, std::string_view columns,
                                     std::string_view collector_id, int64_t since_ms, uint32_t limit,
                                     const RowMapper& mapper);

// Non-NULL `<column>_mean` values of `<table>_5min` from `since_ms` on,
// one series per collector, ordered by collector id.
Result<std::vector<MeanSeries>> query_means_all(StoreConnection& conn, std::string_view table,
                                                std::string_view column, int64_t since_ms);

// The series of a statement whose result rows are (collector_id, value),
// ordered by collector id: consecutive rows of one collector form a series.
Result<std::vector<MeanSeries>> collect_means(Statement& st);

// As query_means_all, restricted to `collector_ids`. An empty list gives an
// empty result without touching the store.
Result<std::vector<MeanSeries>> query_means_for(StoreConnection& conn, std::string_view table,
                                                std::string_view column, std::span<const std::string> collector_ids,
                                                int64_t since_ms);

}  // namespace qx

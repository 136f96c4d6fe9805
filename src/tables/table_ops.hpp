#pragma once
// The `table` action: writing, cleaning and summarising tables, and its runtime edge.
#include "tables/table.hpp"

namespace dz::tables {

struct CleanResult {
    std::size_t rows_before = 0;
    Table table;
};

// The cleaning steps in their fixed order, up to (not including) saving.
CleanResult clean_loaded_table(Table table, const Json& payload);
// Narrows the rows by one filter object; unknown columns and operators skip it. Throws on a bad pattern.
void apply_filter(Table& table, const Json& filter);
// {rows, columns, numeric_columns, preview, stats}
Json summarize_loaded_table(const Table& table);

// The operation switch and the writer: "write" (default), "clean", "summary" and their other names.
OpResult write_table(const Json& payload);
OpResult clean_table(const Json& payload);
OpResult summarize_table(const Json& payload);
// Resolves the paths through the writable-path rule and calls write_table; with `details` a text result
// becomes {operation, path, format, message, ok}.
OpResult execute_table_runtime(const Json& table_action, bool details = false);

// Installs the `table` action handler.
void register_tables();

} // namespace dz::tables

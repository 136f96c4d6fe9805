#pragma once
// The in-memory table of the `table` action: named columns and rows of JSON cells, where a null cell is a
// missing one (distinct from an empty text), and the operations of the action over it.
#include "core/json.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace dz::tables {

struct Table {
    std::vector<std::string> columns;    // names may repeat until headers are normalised
    std::vector<std::vector<Json>> rows; // each as wide as `columns`; null = missing

    // Index of the first column named `name`, or -1.
    long column_index(const std::string& name) const;
    void pad_rows();
};

// Name of a column given as any JSON value (a number names the column of that number).
std::string column_name(const Json& value);

// From `data` (a non-empty list of records) or `rows` (+ `columns`). Throws std::runtime_error with the
// failure text ("rows must be a list").
Table table_from_payload(const Json& payload);

// The text a cell shows in a text file: missing is "", numbers plain, booleans True/False.
std::string cell_text(const Json& cell);

// Rows as records (column -> value, missing as null); repeated column names get "_2", "_3", …
Json table_records(const Table& table, std::size_t limit = static_cast<std::size_t>(-1));
// Preview records: the first `limit` rows, missing cells as "".
Json preview_records(const Table& table, std::size_t limit = 10);

// Loads a source file by its extension. Throws std::runtime_error with the failure text.
Table load_table(const std::filesystem::path& path, const Json& payload);

struct WriteOptions {
    std::string format;
    bool autofit = true;
    bool allow_formulas = false;
};
// Writes the table whole through a temporary file renamed over `path`. (ok, "table saved: …") or failure.
OpResult save_table(const Table& table, const std::filesystem::path& path, const WriteOptions& opts);

// The rule every cell text from outside data follows before it reaches a spreadsheet: a text that a
// spreadsheet would evaluate (beginning with "=", "+", "-", "@", tab or carriage return, and not itself a
// number) is kept as text.
bool looks_like_formula(const std::string& text);

// Runs python3 with `code`, handing it `input` as JSON on stdin; answers its JSON output or throws.
Json run_python_json(const std::string& code, const Json& input, double timeout_sec = 120);

} // namespace dz::tables

/*
 * Builds the in-memory Table from action payloads and turns it back into JSON records, keeping
 * every row as wide as the column list so that cells are read by column position.
 * table_from_payload fills columns and rows and relies on pad_rows to even them out; table_records
 * and preview_records read rows at that width. looks_like_formula and run_python_json serve the
 * reading and writing of spreadsheet files, the latter by running a python3 script that exchanges
 * JSON over stdin and stdout.
 */
#include "tables/table.hpp"

#include "core/text.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace dz::tables {

long Table::column_index(const std::string& name) const {
    const auto it = std::find(columns.begin(), columns.end(), name);
    return it == columns.end() ? -1 : static_cast<long>(it - columns.begin());
}

// Example: columns [a, b] and a row of four cells give columns a, b, "2", "3", and every shorter
// row is filled with null up to four cells.
void Table::pad_rows() {
    std::size_t width = columns.size();
    for (const auto& row : rows)
        width = std::max(width, row.size());
    // Cells beyond the named columns get columns named by their position.
    for (std::size_t i = columns.size(); i < width; ++i)
        columns.push_back(std::to_string(i));
    for (auto& row : rows)
        row.resize(width, Json());
}

std::string column_name(const Json& value) {
    return value.is_string() ? value.get<std::string>() : cell_text(value);
}

std::string cell_text(const Json& cell) {
    if (cell.is_null()) return "";
    if (cell.is_string()) return cell.get<std::string>();
    return text_form(cell); // numbers plain, booleans True/False
}

Table table_from_payload(const Json& payload) {
    Table t;
    const Json* data = json_get(payload, "data");
    if (data && data->is_array() && !data->empty() &&
        std::all_of(data->begin(), data->end(), [](const Json& r) { return r.is_object(); })) {
        // Columns are the union of the record keys in first-seen order: [{a:1}, {b:2}] gives
        // columns a, b and rows [1, null], [null, 2]; every row already has one cell per column,
        // so no padding follows.
        for (const Json& record : *data)
            for (const auto& [key, _] : record.items())
                if (t.column_index(key) < 0) t.columns.push_back(key);
        for (const Json& record : *data) {
            std::vector<Json> row;
            for (const auto& c : t.columns)
                row.push_back(record.contains(c) ? record.at(c) : Json());
            t.rows.push_back(std::move(row));
        }
        return t;
    }
    // A data list holding any non-object falls through to here and is ignored.
    const Json* rows = json_get(payload, "rows");
    if (rows && !rows->is_array()) throw std::runtime_error("rows must be a list");
    if (const Json* cols = json_get(payload, "columns"); cols && cols->is_array())
        for (const Json& c : *cols)
            t.columns.push_back(column_name(c));
    if (rows) {
        for (const Json& r : *rows) {
            std::vector<Json> row;
            if (r.is_array()) {
                row.assign(r.begin(), r.end());
            } else if (r.is_object()) {
                // An object row can add columns, leaving earlier rows short until pad_rows; a row
                // that is neither list nor object becomes a one-cell row.
                for (const auto& [key, _] : r.items())
                    if (t.column_index(key) < 0) t.columns.push_back(key);
                for (const auto& c : t.columns)
                    row.push_back(r.contains(c) ? r.at(c) : Json());
            } else {
                row.push_back(r);
            }
            t.rows.push_back(std::move(row));
        }
    }
    t.pad_rows();
    return t;
}

namespace {
std::vector<std::string> unique_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& n : names) {
        std::string name = n;
        // ["x", "x", "x"] becomes x, x_2, x_3; a suffixed name already taken moves on to the next
        // number.
        for (int k = 2; seen.count(name); ++k)
            name = n + "_" + std::to_string(k);
        seen.insert(name);
        out.push_back(name);
    }
    return out;
}
} // namespace

Json table_records(const Table& table, std::size_t limit) {
    const auto names = unique_names(table.columns);
    Json out = Json::array();
    for (std::size_t r = 0; r < table.rows.size() && r < limit; ++r) {
        Json rec = Json::object();
        // Each row must be as wide as the column list, as pad_rows leaves it.
        for (std::size_t c = 0; c < names.size(); ++c)
            rec[names[c]] = table.rows[r][c];
        out.push_back(std::move(rec));
    }
    return out;
}

Json preview_records(const Table& table, std::size_t limit) {
    Json out = table_records(table, limit);
    for (auto& rec : out)
        for (auto& [_, v] : rec.items())
            if (v.is_null()) v = "";
    return out;
}

bool looks_like_formula(const std::string& text) {
    if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos)
        return false;
    // A signed number is data, not a formula.
    const std::string t = trim(text);
    std::size_t used = 0;
    // "-5" and "+1e3" parse whole and stay data; "-1+2" stops after "-1" and "=1" throws, so both
    // count as formulas; text beginning with "=" or "@" always counts.
    try {
        (void)std::stod(t, &used);
    } catch (...) {
        return true;
    }
    return used != t.size() || text.front() == '=' || text.front() == '@';
}

Json run_python_json(const std::string& code, const Json& input, double timeout_sec) {
    platform::RunOptions opts;
    // -I runs Python isolated from its environment variables and the user's site-packages.
    opts.argv = {platform::program_path("python3"), "-I", "-c", code};
    // Invalid UTF-8 in the input is replaced instead of making dump throw.
    opts.stdin_text = input.dump(-1, ' ', false, Json::error_handler_t::replace);
    opts.timeout_sec = timeout_sec;
    opts.max_output_bytes = 256u << 20;
    const auto r = platform::run_process(opts);
    if (!r.started) throw std::runtime_error("python3 not available: " + r.error);
    if (r.timed_out) throw std::runtime_error("spreadsheet helper timed out");
    auto parsed = parse_json(r.out);
    // The trimmed stderr, cut to 600 characters, explains an answer that is not a JSON object.
    if (!parsed || !parsed->is_object())
        throw std::runtime_error("spreadsheet helper failed: " + short_text(trim(r.err), 600));
    if (parsed->contains("error")) throw std::runtime_error(json_str(*parsed, "error"));
    return *parsed;
}

} // namespace dz::tables

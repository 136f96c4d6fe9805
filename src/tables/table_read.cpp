/*
 * Loads a table from a file, choosing a reader by the lower-cased extension. CSV and TSV go
 * through a quote-aware splitter, HTML tables are read with regular expressions, JSON is accepted
 * in several shapes, and xlsx/xlsm sheets are read by an embedded Python script. For text and HTML
 * sources, typed_table converts string cells per column after column_kind picks the column's type,
 * so a single non-matching cell keeps a whole column as text. The JSON and workbook readers hand
 * the shaping to table_from_payload.
 */
#include "tables/table.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"

#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dz::tables {

namespace {

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // A failure other than reaching end of file throws with the path. This includes a file that
    // could not be opened.
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + path.string());
    return ss.str();
}

// Works as a character-level state machine. A quote opens a quoted field, a doubled quote inside
// gives one quote, and separators and line ends inside quotes stay as text. CRLF counts as one
// line end. `any` marks that the current line has content, so a last line without a newline is
// still emitted, while a trailing newline adds no empty row.
std::vector<std::vector<std::string>> parse_delimited(std::string_view text, char sep) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (quoted) {
            if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                field += ch;
            }
            continue;
        }
        // A quote only opens a quoted field at a field's start; inside an unquoted field it is
        // ordinary text, so a"b stays a"b.
        if (ch == '"' && field.empty()) {
            quoted = any = true;
        } else if (ch == sep) {
            row.push_back(std::move(field));
            field.clear();
            any = true;
        } else if (ch == '\n' || ch == '\r') {
            if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            // A blank line yields a row with one empty field, which read_delimited removes later.
            any = false;
        } else {
            field += ch;
            any = true;
        }
    }
    if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Cells of text files take the type their whole column shows: integers, then decimals, then True/False;
// otherwise texts. Empty cells are missing.
Json typed_column_cell(const std::string& text, int kind) {
    // Kind codes come from column_kind: 0 integer, 1 decimal, 2 boolean, 3 text. Empty text is
    // always missing.
    if (text.empty()) return Json();
    if (kind == 0) return std::stoll(text);
    if (kind == 1) return std::stod(text);
    // Only "true" in any case gives true; column_kind ensures any other text here is "false".
    if (kind == 2) return to_lower(text) == "true";
    return text;
}

int column_kind(const std::vector<std::vector<std::string>>& cells, std::size_t col) {
    // Integers are capped at 18 digits so stoll cannot overflow. A 19-digit value matches only the
    // decimal pattern and becomes a double.
    static const Regex integer(R"(^[+-]?\d{1,18}$)");
    static const Regex decimal(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
    bool ints = true, decimals = true, bools = true, any = false;
    for (const auto& row : cells) {
        if (col >= row.size() || row[col].empty()) continue;
        any = true;
        const std::string& v = row[col];
        ints = ints && integer.matches(v);
        decimals = decimals && decimal.matches(v);
        const std::string l = to_lower(v);
        bools = bools && (l == "true" || l == "false");
    }
    // A column with no non-empty cell is text, and its cells stay missing.
    if (!any) return 3;
    // Earlier kinds win only if every cell fits them. A column of "1" and "2" is integer, adding
    // "2.5" makes it decimal, and adding "x" makes it text.
    return ints ? 0 : decimals ? 1 : bools ? 2 : 3;
}

Table typed_table(std::vector<std::string> header, const std::vector<std::vector<std::string>>& body) {
    Table t;
    t.columns = std::move(header);
    // Width is the larger of the header and the longest row. Short rows get null cells, and extra
    // cells still get a column slot.
    std::size_t width = t.columns.size();
    for (const auto& r : body)
        width = std::max(width, r.size());
    std::vector<int> kinds;
    for (std::size_t c = 0; c < width; ++c)
        kinds.push_back(column_kind(body, c));
    for (const auto& r : body) {
        std::vector<Json> row;
        for (std::size_t c = 0; c < width; ++c)
            row.push_back(c < r.size() ? typed_column_cell(r[c], kinds[c]) : Json());
        t.rows.push_back(std::move(row));
    }
    t.pad_rows();
    return t;
}

Table read_delimited(const std::filesystem::path& path, char sep) {
    std::string text = read_bytes(path);
    // Strips a leading UTF-8 byte-order mark before the encoding check.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    if (!is_valid_utf8(text))
        throw std::runtime_error(
            fmt::format("{} is not UTF-8 text; save it as UTF-8 and try again", path.string()));
    auto rows = parse_delimited(text, sep);
    // Lines with nothing on them are not rows.
    std::erase_if(rows, [](const auto& r) { return r.size() == 1 && r[0].empty(); });
    if (rows.empty()) return Table{};
    // The first remaining row is the header, so a file holding only a header gives columns and no
    // rows.
    std::vector<std::string> header = rows.front();
    rows.erase(rows.begin());
    return typed_table(std::move(header), rows);
}

// Accepts an array of objects as records, and an array of arrays or scalars where each scalar
// becomes a one-cell row. It also accepts a lone scalar, an object with columns and data or rows,
// and a columns-form object. Any other object is read as a single record.
Table table_from_json_value(const Json& v) {
    Table t;
    if (v.is_array()) {
        if (!v.empty() && std::all_of(v.begin(), v.end(), [](const Json& r) { return r.is_object(); }))
            return table_from_payload(Json{{"data", v}});
        Json rows = Json::array();
        for (const Json& r : v)
            rows.push_back(r.is_array() ? r : Json::array({r}));
        return table_from_payload(Json{{"rows", rows}});
    }
    if (!v.is_object()) return table_from_payload(Json{{"rows", Json::array({Json::array({v})})}});
    // {"columns": [...], "data"/"rows": [[...]]}
    if (v.contains("columns") && v["columns"].is_array()) {
        // data is preferred over rows. When the chosen value is not an array, the input falls
        // through to the columns-form checks.
        const Json& rows = v.contains("data") ? v["data"] : v.contains("rows") ? v["rows"] : Json::array();
        if (rows.is_array()) return table_from_payload(Json{{"columns", v["columns"]}, {"rows", rows}});
    }
    // Columns form: column -> {index -> value} or column -> [values].
    const bool columns_form = !v.empty() && std::all_of(v.begin(), v.end(), [](const Json& c) {
        return c.is_object() || c.is_array();
    });
    // An object with any scalar member, or an empty object, is read as one record.
    if (!columns_form) return table_from_payload(Json{{"data", Json::array({v})}});
    std::vector<std::string> index;
    // Row labels are gathered across columns in first-seen order. Object columns add their keys,
    // and list columns add positions as texts beyond those already known. For example, {"a":
    // [1,2], "b": {"x": 3}} gives labels 0, 1 and x, so three rows: [1,null], [2,null], [null,3].
    for (const auto& [name, col] : v.items()) {
        t.columns.push_back(name);
        if (col.is_object()) {
            for (const auto& [key, _] : col.items())
                if (std::find(index.begin(), index.end(), key) == index.end()) index.push_back(key);
        } else {
            for (std::size_t i = index.size(); i < col.size(); ++i)
                index.push_back(std::to_string(i));
        }
    }
    for (std::size_t r = 0; r < index.size(); ++r) {
        std::vector<Json> row;
        for (const auto& [name, col] : v.items()) {
            if (col.is_object())
                row.push_back(col.contains(index[r]) ? col.at(index[r]) : Json());
            else
                row.push_back(r < col.size() ? col.at(r) : Json());
        }
        t.rows.push_back(std::move(row));
    }
    return t;
}

// <br> tags become spaces and all other tags are removed. Six common entities are decoded, with
// &amp; last, so "&amp;lt;" yields the text "&lt;" rather than "<". Whitespace runs then collapse
// to one space.
std::string html_cell_text(std::string inner) {
    static const Regex br(R"(<br\s*/?>)", Regex::icase);
    static const Regex tag(R"(<[^>]*>)");
    static const Regex space(R"(\s+)");
    inner = tag.replace(br.replace(inner, " "), "");
    for (const auto& [from, to] : std::initializer_list<std::pair<const char*, const char*>>{
             {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
        inner = replace_all(inner, from, to);
    return trim(space.replace(inner, " "));
}

Table read_html(const std::filesystem::path& path, const Json& payload) {
    // Unlike delimited files, invalid UTF-8 is passed through sanitize_utf8 instead of being
    // rejected.
    const std::string text = sanitize_utf8(read_bytes(path));
    static const Regex table_re(R"(<table\b.*?</table\s*>)", Regex::icase | Regex::dotall);
    static const Regex row_re(R"(<tr\b.*?</tr\s*>)", Regex::icase | Regex::dotall);
    static const Regex cell_re(R"(<(t[hd])\b[^>]*>(.*?)</t[hd]\s*>)", Regex::icase | Regex::dotall);
    const auto tables = table_re.find_all(text);
    if (tables.empty()) throw std::runtime_error("no tables found in " + path.string());
    long index = static_cast<long>(json_num(payload, "table_index", 0));
    // table_index is clamped, so a negative index picks the first table and a too-large one picks
    // the last.
    index = std::clamp(index, 0L, static_cast<long>(tables.size()) - 1);
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> body;
    for (const auto& row : row_re.find_all(tables[static_cast<std::size_t>(index)].str())) {
        std::vector<std::string> cells;
        bool all_head = true;
        for (const auto& cell : cell_re.find_all(row.str())) {
            all_head = all_head && to_lower(cell.str(1)) == "th";
            cells.push_back(html_cell_text(cell.str(2)));
        }
        // Rows with no th or td cells are skipped.
        if (cells.empty()) continue;
        // Only the first row with cells becomes the header, and only if every one of its cells is
        // th; otherwise every row is data.
        if (header.empty() && body.empty() && all_head)
            header = std::move(cells);
        else
            body.push_back(std::move(cells));
    }
    return typed_table(std::move(header), body);
}

// Reads one sheet with openpyxl: cached values of formulas, dates as ISO texts, first row as headers.
constexpr const char* XLSX_READER = R"PY(
import datetime, json, sys
req = json.load(sys.stdin)
try:
    import openpyxl
    wb = openpyxl.load_workbook(req["path"], read_only=True, data_only=True)
    name = req.get("sheet") or ""
    if name:
        match = [s for s in wb.sheetnames if s == name]
        if not match:
            raise ValueError("worksheet not found: %s" % name)
        ws = wb[match[0]]
    else:
        ws = wb[wb.sheetnames[0]]
    def cell(v):
        if isinstance(v, (datetime.datetime, datetime.date, datetime.time)):
            return v.isoformat()
        if isinstance(v, float) and v != v:
            return None
        if v is None or isinstance(v, (bool, int, float, str)):
            return v
        return str(v)
    rows = [[cell(v) for v in r] for r in ws.iter_rows(values_only=True)]
    wb.close()
    header = ["" if v is None else str(v) for v in rows[0]] if rows else []
    json.dump({"columns": header, "rows": rows[1:]}, sys.stdout, ensure_ascii=False)
except Exception as e:
    json.dump({"error": "%s: %s" % (type(e).__name__, e)}, sys.stdout)
)PY";

} // namespace

Table load_table(const std::filesystem::path& path, const Json& payload) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw std::runtime_error("source file not found: " + path.string());
    std::string ext = to_lower(path.extension().string());
    // The extension is lower-cased and its dot removed, so "Data.CSV" is read as csv.
    if (!ext.empty()) ext.erase(0, 1);
    if (ext == "csv") return read_delimited(path, ',');
    if (ext == "tsv") return read_delimited(path, '\t');
    if (ext == "xlsx" || ext == "xlsm") {
        // sheet_name takes precedence over sheet. An empty name makes the script use the first
        // sheet.
        std::string sheet = json_str(payload, "sheet_name");
        if (sheet.empty()) sheet = json_str(payload, "sheet");
        const Json out = run_python_json(XLSX_READER, {{"path", path.string()}, {"sheet", sheet}});
        return table_from_payload(
            {{"columns", out.value("columns", Json::array())}, {"rows", out.value("rows", Json::array())}});
    }
    if (ext == "xls")
        throw std::runtime_error("reading .xls workbooks requires the office suite; save it as .xlsx");
    if (ext == "json") {
        const std::string text = read_bytes(path);
        // A leading byte-order mark is stripped before parsing, as for delimited files.
        auto parsed = parse_json(text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text);
        if (!parsed) throw std::runtime_error("not valid JSON: " + path.string());
        return table_from_json_value(*parsed);
    }
    if (ext == "html" || ext == "htm") return read_html(path, payload);
    throw std::runtime_error("unsupported source format: " + (ext.empty() ? std::string("none") : ext));
}

} // namespace dz::tables

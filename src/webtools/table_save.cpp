// Saving the tables of a page by the file's extension. Spreadsheets are written by python3-openpyxl in a
// child process that reads the cells as JSON on its input, so page text never becomes program text.
#include "core/text.hpp"
#include "platform/process.hpp"
#include "webtools/browser_state.hpp"

#include <fmt/format.h>

#include <fstream>

namespace dz::webtools {

namespace fs = std::filesystem;

namespace {

// The script drops the default sheet and adds one sheet per table, named Table1, Table2 and so on.
// The header row is written only when the column list is non-empty.
constexpr const char* kXlsxWriter = R"PY(
import json, sys
from openpyxl import Workbook
doc = json.load(sys.stdin)
wb = Workbook()
wb.remove(wb.active)
for n, table in enumerate(doc["tables"], start=1):
    ws = wb.create_sheet("Table%d" % n)
    if table["columns"]:
        ws.append(table["columns"])
    for row in table["rows"]:
        ws.append(row)
wb.save(doc["path"])
)PY";

// Without column names, the header is "0".."width-1", where width is the longest row; rows of
// sizes 2 and 3 give "0","1","2". No rows gives no header.
std::vector<std::string> header_of(const HtmlTable& t) {
    if (!t.columns.empty()) return t.columns;
    std::size_t width = 0;
    for (const auto& r : t.rows)
        width = std::max(width, r.size());
    std::vector<std::string> names;
    for (std::size_t i = 0; i < width; ++i)
        names.push_back(std::to_string(i));
    return names;
}

// A cell is quoted only when it holds a comma, quote, CR or LF, and inner quotes are doubled: a"b
// becomes "a""b".
std::string csv_cell(const std::string& v) {
    if (v.find_first_of(",\"\n\r") == std::string::npos) return v;
    return "\"" + replace_all(v, "\"", "\"\"") + "\"";
}

std::string html_escape(const std::string& v) {
    // "&" goes first so the entities added by the later replacements are not escaped twice.
    std::string out = replace_all(v, "&", "&amp;");
    out = replace_all(out, "<", "&lt;");
    return replace_all(out, ">", "&gt;");
}

std::string render(const HtmlTable& t, const std::string& ext) {
    const auto cols = header_of(t);
    // Short rows are padded with empty cells, and cells beyond the header's width are dropped in
    // every text format.
    auto cell = [](const std::vector<std::string>& row, std::size_t i) {
        return i < row.size() ? row[i] : std::string();
    };
    std::string out;
    if (ext == ".json") {
        // JSON ignores header_of and uses table_records. The replace error handler keeps invalid
        // UTF-8 from throwing during dump.
        return table_records(t, t.rows.size()).dump(2, ' ', false, Json::error_handler_t::replace);
    }
    if (ext == ".html" || ext == ".htm") {
        out = "<table>\n<thead><tr>";
        for (const auto& c : cols)
            out += "<th>" + html_escape(c) + "</th>";
        out += "</tr></thead>\n<tbody>\n";
        for (const auto& r : t.rows) {
            out += "<tr>";
            for (std::size_t i = 0; i < cols.size(); ++i)
                out += "<td>" + html_escape(cell(r, i)) + "</td>";
            out += "</tr>\n";
        }
        return out + "</tbody>\n</table>\n";
    }
    if (ext == ".md" || ext == ".markdown") {
        // Pipes are escaped and newlines turned into spaces so each cell stays in its own column
        // and row.
        auto md = [](std::string v) { return replace_all(replace_all(v, "|", "\\|"), "\n", " "); };
        out = "|";
        for (const auto& c : cols)
            out += " " + md(c) + " |";
        out += "\n|";
        for (std::size_t i = 0; i < cols.size(); ++i)
            out += " --- |";
        out += "\n";
        for (const auto& r : t.rows) {
            out += "|";
            for (std::size_t i = 0; i < cols.size(); ++i)
                out += " " + md(cell(r, i)) + " |";
            out += "\n";
        }
        return out;
    }
    // Any other extension, including none, falls through to CSV with CRLF line ends.
    out = "\xEF\xBB\xBF"; // spreadsheet programs read UTF-8 CSV correctly only with the byte-order mark
    std::vector<std::string> line;
    for (const auto& c : cols)
        line.push_back(csv_cell(c));
    out += join(line, ",") + "\r\n";
    for (const auto& r : t.rows) {
        line.clear();
        for (std::size_t i = 0; i < cols.size(); ++i)
            line.push_back(csv_cell(cell(r, i)));
        out += join(line, ",") + "\r\n";
    }
    return out;
}

} // namespace

StepOutcome save_tables(const std::vector<HtmlTable>& tables, const std::string& path) {
    std::error_code ec;
    fs::path p(path);
    // A failure to create the folder is ignored here and shows up later as a failed write.
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    std::string ext = to_lower(p.extension().string());
    // The spreadsheet branch writes every table, even zero of them; the file formats below write
    // only the first table.
    if (ext == ".xlsx" || ext == ".xlsm" || ext == ".xls") {
        Json doc{{"path", path}, {"tables", Json::array()}};
        for (const auto& t : tables)
            doc["tables"].push_back(Json{{"columns", t.columns}, {"rows", t.rows}});
        platform::RunOptions opts;
        opts.argv = {platform::program_path("python3"), "-c", kXlsxWriter};
        // The cells travel as JSON on stdin while the script text stays fixed. Invalid UTF-8 is
        // replaced rather than thrown.
        opts.stdin_text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
        opts.timeout_sec = 120;
        platform::RunResult r = platform::run_process(opts);
        if (!r.started) return {false, "table writer could not start: " + r.error};
        if (r.exit_code != 0) {
            std::string err = trim(r.err);
            // A missing openpyxl is recognised only by these two fragments in stderr; other
            // failures report up to 300 characters of stderr.
            if (err.find("openpyxl") != std::string::npos && err.find("No module") != std::string::npos)
                return {false, "spreadsheet writer (python3-openpyxl) is not available"};
            return {false, "cannot write " + path + ": " + short_text(err, 300)};
        }
        return {true, fmt::format("saved {} table(s): {}", tables.size(), path)};
    }
    // An empty list is rejected only here; the spreadsheet branch above accepts it.
    if (tables.empty()) return {false, "no tables"};
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << render(tables.front(), ext);
    // The stream state is checked after writing, so both open and write failures land here.
    if (!out) return {false, "cannot write " + path};
    return {true, "saved 1 table: " + path};
}

} // namespace dz::webtools

/*
 * Writes a Table to a file in the format named by the options. Delimited text (csv, tsv), JSON
 * records, an HTML table and a Markdown table are built in memory and written through
 * replace_text_file. xlsx and xlsm go to an embedded openpyxl script, which gets the grid as JSON,
 * writes it to a temporary name, and is then renamed over the target. Every format writes the
 * column names first, then the rows in order. Strings that look like formulas are kept as text
 * unless the options allow formulas.
 */
#include "tables/table.hpp"

#include "core/file_replace.hpp"
#include "core/text.hpp"
#include "office/presentation_writer_markup.hpp"

#include <fmt/format.h>

namespace dz::tables {

namespace {

namespace fs = std::filesystem;

// A cell of a delimited file; texts a spreadsheet would run as a formula get a leading apostrophe, which
// spreadsheets read as "this is text".
std::string delimited_cell(const Json& cell, char sep, bool allow_formulas) {
    std::string text = cell_text(cell);
    // Only JSON strings get the apostrophe, so a number whose text starts with "-" is written as a
    // number. The apostrophe goes in before the quoting check, so a quoted cell keeps it inside
    // the quotes.
    if (cell.is_string() && !allow_formulas && looks_like_formula(text)) text.insert(0, "'");
    // A cell is quoted only when it holds a quote, CR, LF or the separator, with inner quotes
    // doubled. With ',' the text a,b becomes "a,b" and say "hi" becomes "say ""hi""".
    if (text.find_first_of(std::string("\"\r\n") + sep) == std::string::npos) return text;
    return "\"" + replace_all(text, "\"", "\"\"") + "\"";
}

std::string delimited(const Table& t, char sep, bool allow_formulas) {
    std::string out = "\xEF\xBB\xBF"; // byte-order mark: spreadsheet programs then read the text as UTF-8
    const auto line = [&](const std::vector<Json>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // Separators go only between cells, so three cells give two separators and no trailing
            // one.
            if (i) out += sep;
            out += delimited_cell(cells[i], sep, allow_formulas);
        }
        // Every line, the last one included, ends in CRLF.
        out += "\r\n";
    };
    // The column names are turned into Json so they take the same path as the cells: a header that
    // looks like a formula is guarded too.
    std::vector<Json> header(t.columns.begin(), t.columns.end());
    line(header);
    for (const auto& row : t.rows)
        line(row);
    return out;
}

std::string html(const Table& t) {
    // Header names and cell texts both pass through markup_escape. Cells lose their JSON type and
    // are shown as cell_text.
    std::string out = "<table border=\"1\" class=\"dataframe\">\n  <thead>\n    <tr>\n";
    for (const auto& c : t.columns)
        out += "      <th>" + office::markup_escape(c) + "</th>\n";
    out += "    </tr>\n  </thead>\n  <tbody>\n";
    for (const auto& row : t.rows) {
        out += "    <tr>\n";
        for (const auto& cell : row)
            out += "      <td>" + office::markup_escape(cell_text(cell)) + "</td>\n";
        out += "    </tr>\n";
    }
    return out + "  </tbody>\n</table>\n";
}

std::string markdown_cell(const std::string& text) {
    // Pipes are escaped so they cannot split the cell. CRLF is replaced before a lone LF, so a
    // CRLF line end becomes one <br> rather than leaving a stray \r.
    return replace_all(replace_all(replace_all(text, "|", "\\|"), "\r\n", "<br>"), "\n", "<br>");
}

std::string markdown(const Table& t) {
    const auto line = [](const std::vector<std::string>& cells) {
        std::string out = "|";
        for (const auto& c : cells)
            out += " " + markdown_cell(c) + " |";
        return out + "\n";
    };
    std::string out = line(t.columns);
    // The separator row has one "---" per column. A data row is written with its own cell count,
    // which may differ from the column count.
    out += line(std::vector<std::string>(t.columns.size(), "---"));
    for (const auto& row : t.rows) {
        std::vector<std::string> cells;
        for (const auto& cell : row)
            cells.push_back(cell_text(cell));
        out += line(cells);
    }
    return out;
}

// Writes one sheet with openpyxl. Texts that look like formulas stay texts unless formulas are allowed;
// column widths follow the longest text of each column (openpyxl has no measuring autofit).
constexpr const char* XLSX_WRITER = R"PY(
import json, sys
req = json.load(sys.stdin)
try:
    import openpyxl
    from openpyxl.utils import get_column_letter
    wb = openpyxl.Workbook()
    ws = wb.active
    grid = [req["columns"]] + req["rows"]
    allow = bool(req.get("allow_formulas"))
    widths = {}
    for r, row in enumerate(grid, start=1):
        for c, v in enumerate(row, start=1):
            if v is None:
                continue
            cell = ws.cell(row=r, column=c)
            cell.value = v
            if isinstance(v, str) and cell.data_type == "f" and not allow:
                cell.data_type = "s"
                cell.quotePrefix = True
            widths[c] = max(widths.get(c, 0), len(str(v)))
    if req.get("autofit", True):
        for c, w in widths.items():
            ws.column_dimensions[get_column_letter(c)].width = min(max(w + 2, 8), 80)
    if req.get("macro_enabled"):
        from openpyxl.xml.constants import XLSM
        type(wb).mime_type = property(lambda self: XLSM)
    wb.save(req["path"])
    json.dump({"ok": True}, sys.stdout)
except Exception as e:
    json.dump({"error": "%s: %s" % (type(e).__name__, e)}, sys.stdout)
)PY";

} // namespace

OpResult save_table(const Table& table, const fs::path& path, const WriteOptions& opts) {
    const std::string& fmt_name = opts.format;
    std::error_code ec;
    // The error code is not checked here; a directory that could not be made shows up as a failure
    // of the write below.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::string error;
    if (fmt_name == "xlsx" || fmt_name == "xlsm") {
        // The workbook is written to a temporary name, so a failed script leaves any existing file
        // at the path untouched.
        const std::string tmp = temporary_name_for(path);
        Json rows = Json::array();
        for (const auto& row : table.rows)
            rows.push_back(Json(row));
        try {
            // These keys are the ones the script reads. macro_enabled is true only for xlsm, which
            // makes the script save under the XLSM mime type.
            run_python_json(XLSX_WRITER, {{"path", tmp},
                                          {"columns", Json(table.columns)},
                                          {"rows", rows},
                                          {"autofit", opts.autofit},
                                          {"allow_formulas", opts.allow_formulas},
                                          {"macro_enabled", fmt_name == "xlsm"}});
        } catch (const std::exception& e) {
            // The temporary file is removed on failure, so nothing partial is left beside the
            // target.
            fs::remove(tmp, ec);
            return OpResult::failure(fmt::format("excel export failed: {}", e.what()));
        }
        // Renaming moves the finished workbook onto the target. If the rename fails, the temporary
        // file is removed and the message names the target path.
        fs::rename(tmp, path, ec);
        if (ec) {
            fs::remove(tmp, ec);
            return OpResult::failure(fmt::format("cannot save {}: {}", path.string(), ec.message()));
        }
    } else if (fmt_name == "xls") {
        // xls is refused outright and nothing is written.
        return OpResult::failure("Excel export to .xls requires the office suite automation; use xlsx");
    } else {
        std::string text;
        if (fmt_name == "csv")
            text = delimited(table, ',', opts.allow_formulas);
        else if (fmt_name == "tsv")
            text = delimited(table, '\t', opts.allow_formulas);
        else if (fmt_name == "json")
            text = pretty_json(table_records(table));
        else if (fmt_name == "html")
            text = html(table);
        else if (fmt_name == "md" || fmt_name == "markdown")
            text = markdown(table);
        else
            return OpResult::failure("unsupported table format: " + fmt_name);
        // The text formats share one write. An unknown format name has already returned above, so
        // nothing is written for it.
        if (!replace_text_file(path, text, error)) return OpResult::failure(error);
    }
    // The row count excludes the header line.
    return OpResult::success(fmt::format("table saved: {} rows={}", path.string(), table.rows.size()));
}

} // namespace dz::tables

/*
 * Tests the table tool through execute_table_runtime. TableWrite writes inline rows into each
 * output format and compares the whole file. TableClean copies a fixture into the runtime's work
 * directory, runs the clean operation, and checks the columns, preview and row counts. The single
 * tests cover non-UTF-8 input, the default output location, profiling, a CSV-to-xlsx-to-JSON round
 * trip, failure texts and the registered action handler. Each test makes its own TempRuntime, so
 * files written by one case cannot be seen by another.
 */
#include "actions/dispatch/registry.hpp"
#include "support/temp_runtime.hpp"
#include "tables/table_ops.hpp"

#include <gtest/gtest.h>

using dz::Json;
using dz::testing::TempRuntime;
namespace fs = std::filesystem;
namespace tb = dz::tables;

namespace {

// Built from the compile-time DOZUDE_TEST_SOURCE_DIR, so fixtures are found no matter which
// directory the tests run from.
const fs::path FIXTURES = fs::path(DOZUDE_TEST_SOURCE_DIR) / "fixtures";
// The UTF-8 byte order mark. The CSV and TSV expectations begin with it; the JSON, Markdown and
// HTML expectations do not.
const std::string BOM = "\xEF\xBB\xBF";

// Pushes each listed value as one array entry, so every braced element stays one row.
Json rows(std::initializer_list<Json> list) {
    Json out = Json::array();
    for (const auto& r : list)
        out.push_back(r);
    return out;
}

// name also becomes the generated test name, so it must be a valid identifier.
struct WriteCase {
    const char* name;
    Json payload; // "path" is set to out.<ext>
    const char* ext;
    std::string expected; // the whole file
};

// Worked examples. Rows given without columns get the header 0,1 from their positions. In the TSV
// case the header a is extended with 1 for the second position, and the empty row becomes a lone
// tab. Texts starting with =, + or @ get a leading apostrophe, and a text containing quotes is
// quoted with the quotes doubled. The text -5 and the number -3 are written unchanged. Markdown
// escapes the pipe and turns a newline into <br>.
const WriteCase WRITE_CASES[] = {
    {"rows_without_columns_get_numbered_header",
     {{"rows", rows({Json::array({"a", 1}), Json::array({"b", 2.5})})}},
     "csv",
     BOM + "0,1\r\na,1\r\nb,2.5\r\n"},
    {"second_record_extra_key_is_extra_column",
     {{"data", rows({{{"x", 1}}, {{"x", 2}, {"y", "新"}}})}},
     "csv",
     BOM + "x,y\r\n1,\r\n2,新\r\n"},
    {"short_rows_padded_long_rows_extend_header",
     {{"columns", {"a"}}, {"rows", rows({Json::array({1, "x,y"}), Json::array()})}},
     "tsv",
     BOM + "a\t1\r\n1\tx,y\r\n\t\r\n"},
    {"formula_texts_stay_text_in_csv",
     {{"columns", {"v"}},
      {"rows", rows({Json::array({"=HYPERLINK(\"http://x\")"}), Json::array({"-5"}), Json::array({"+1 555"}),
                     Json::array({"@SUM(A1)"}), Json::array({-3})})}},
     "csv",
     BOM + "v\r\n\"'=HYPERLINK(\"\"http://x\"\")\"\r\n-5\r\n'+1 555\r\n'@SUM(A1)\r\n-3\r\n"},
    {"formulas_kept_when_asked",
     {{"columns", {"v"}}, {"rows", rows({Json::array({"=1+1"})})}, {"allow_formulas", true}},
     "csv",
     BOM + "v\r\n=1+1\r\n"},
    {"json_records_keep_non_ascii_and_missing_as_null",
     {{"columns", {"名", "n"}}, {"rows", rows({Json::array({"茶"})})}},
     "json",
     "[\n  {\n    \"名\": \"茶\",\n    \"n\": null\n  }\n]"},
    {"markdown_escapes_pipes",
     {{"columns", {"a|b"}}, {"rows", rows({Json::array({"x\ny"})})}},
     "md",
     "| a\\|b |\n| --- |\n| x<br>y |\n"},
    {"html_escapes_cells",
     {{"columns", {"c"}}, {"rows", rows({Json::array({"<b>"})})}},
     "html",
     "<table border=\"1\" class=\"dataframe\">\n  <thead>\n    <tr>\n      <th>c</th>\n    </tr>\n  "
     "</thead>\n"
     "  <tbody>\n    <tr>\n      <td>&lt;b&gt;</td>\n    </tr>\n  </tbody>\n</table>\n"},
};

class TableWrite : public ::testing::TestWithParam<WriteCase> {};

// The result text must begin with table saved: <path> rows=, which rfind at position 0 checks.
TEST_P(TableWrite, WritesTheFileWhole) {
    TempRuntime rt;
    const auto& c = GetParam();
    Json p = c.payload;
    const auto path = rt.work / (std::string("out.") + c.ext);
    p["path"] = path.string();
    const auto r = tb::execute_table_runtime(p);
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result.get<std::string>().rfind("table saved: " + path.string() + " rows=", 0), 0u);
    EXPECT_EQ(rt.read(path), c.expected);
}

// Uses each case's name, so a failure reports which case broke.
INSTANTIATE_TEST_SUITE_P(Cases, TableWrite, ::testing::ValuesIn(WRITE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// rows_before counts the rows read before cleaning. Each expected preview holds every kept row, so
// its size is also the expected rows_after.
struct CleanCase {
    const char* name;
    Json payload; // "source_path" names a fixture file when it has no slash
    std::vector<std::string> columns;
    Json rows_after; // the preview
    std::size_t rows_before;
};

// Worked examples. bom.csv reads 5 rows and keeps 4, because its empty row is dropped, and its
// headers are normalised, such as Unit Price (USD) to unit_price_usd. Without dedupe the repeated
// Apple row stays. select_columns ignores the unknown nope. A limit given as the text 2 is
// honoured, a negative limit keeps no rows, and ten is ignored. Extra fields in ragged rows get
// positional names. A repeated name becomes name_2, and a blank header becomes column. A
// table_index of 9 still yields a table. Keeping the last duplicate leaves it at its later
// position.
const CleanCase CLEAN_CASES[] = {
    {"bom_csv_trimmed_normalised_empty_row_dropped",
     {{"source_path", "bom.csv"}},
     {"name", "unit_price_usd", "qty"},
     rows({{{"name", "Apple"}, {"unit_price_usd", 1.5}, {"qty", 3}},
           {{"name", "Pear"}, {"unit_price_usd", 2}, {"qty", ""}},
           {{"name", "Apple"}, {"unit_price_usd", 1.5}, {"qty", 3}},
           {{"name", "Fig, dried"}, {"unit_price_usd", 4.25}, {"qty", 10}}}),
     5},
    {"dedupe_sort_descending_select",
     {{"source_path", "bom.csv"},
      {"dedupe", true},
      {"sort_by", "unit_price_usd"},
      {"ascending", false},
      {"select_columns", {"unit_price_usd", "name", "nope"}}},
     {"unit_price_usd", "name"},
     rows({{{"unit_price_usd", 4.25}, {"name", "Fig, dried"}},
           {{"unit_price_usd", 2}, {"name", "Pear"}},
           {{"unit_price_usd", 1.5}, {"name", "Apple"}}}),
     5},
    {"required_columns_fillna_after",
     {{"source_path", "bom.csv"}, {"dropna_columns", {"qty"}}, {"limit_rows", "2"}},
     {"name", "unit_price_usd", "qty"},
     rows({{{"name", "Apple"}, {"unit_price_usd", 1.5}, {"qty", 3}},
           {{"name", "Apple"}, {"unit_price_usd", 1.5}, {"qty", 3}}}),
     5},
    {"ragged_rows_get_numbered_columns",
     {{"source_path", "ragged.csv"}, {"normalize_headers", "off"}},
     {"city", "temp", "2", "3"},
     rows({{{"city", "Taipei"}, {"temp", 31}, {"2", "humid"}, {"3", "extra"}},
           {{"city", "Kaohsiung"}, {"temp", ""}, {"2", ""}, {"3", ""}},
           {{"city", "Tainan"}, {"temp", 29}, {"2", ""}, {"3", ""}}}),
     3},
    {"duplicate_headers_and_numeric_filter",
     {{"source_path", "dup_headers.csv"},
      {"filters", rows({{{"column", "score"}, {"op", ">"}, {"value", 10}}})}},
     {"name", "name_2", "score"},
     rows({{{"name", "Bo"}, {"name_2", "Chen"}, {"score", "12"}}}),
     3},
    {"header_rule_from_payload",
     {{"columns", {"Unit Price (USD)", "Name", "Name", " -/ "}},
      {"rows", rows({Json::array({1, "a", "b", "c"})})}},
     {"unit_price_usd", "name", "name_2", "column"},
     rows({{{"unit_price_usd", 1}, {"name", "a"}, {"name_2", "b"}, {"column", "c"}}}),
     1},
    {"limit_negative_keeps_none_unparsable_ignored",
     {{"data", rows({{{"a", 1}}, {{"a", 2}}})}, {"limit_rows", -5}},
     {"a"},
     Json::array(),
     2},
    {"limit_text_ignored_round_and_numeric",
     {{"data", rows({{{"a", "1.456"}, {"b", "x"}}, {{"a", "n/a"}, {"b", "y"}}})},
      {"limit_rows", "ten"},
      {"numeric_columns", {"a", "zzz"}},
      {"round", 1},
      {"fillna", "?"}},
     {"a", "b"},
     rows({{{"a", 1.5}, {"b", "x"}}, {{"a", ""}, {"b", "y"}}}),
     2},
    {"filters_in_order_of_the_list",
     {{"data", rows({{{"k", "apple pie"}, {"n", 1}, {"f", true}},
                     {{"k", "Apple"}, {"n", "1"}, {"f", ""}},
                     {{"k", "banana"}, {"n", 2}, {"f", 0}},
                     {{"k", "cherry"}, {"n", nullptr}, {"f", "yes"}}})},
      {"filters", rows({{{"column", "k"}, {"op", "contains"}, {"value", "^(APP|cher)"}},
                        {{"column", "missing"},
                         {
                             "op",
                             "==",
                         },
                         {"value", 1}},
                        {{"field", "k"}, {"operator", "??"}, {"value", 1}},
                        {{"column", "f"}, {"op", "truthy"}},
                        {{"column", "n"}, {"op", "not_in"}, {"value", "1"}}})}},
     {"k", "n", "f"},
     rows({{{"k", "apple pie"}, {"n", 1}, {"f", true}}, {{"k", "cherry"}, {"n", ""}, {"f", "yes"}}}),
     4},
    {"html_table_index_clamped",
     {{"source_path", "page.html"}, {"table_index", 9}},
     {"item", "price"},
     rows({{{"item", "Tea & cake"}, {"price", 3.5}}, {{"item", "Coffee"}, {"price", 2}}}),
     2},
    {"dedupe_by_keeps_last",
     {{"data", rows({{{"id", 1}, {"v", "old"}}, {{"id", 2}, {"v", "x"}}, {{"id", 1}, {"v", "new"}}})},
      {"unique_by", "id"},
      {"dedupe_keep", "last"}},
     {"id", "v"},
     rows({{{"id", 2}, {"v", "x"}}, {{"id", 1}, {"v", "new"}}}),
     3},
};

class TableClean : public ::testing::TestWithParam<CleanCase> {};

// The fixture is copied into the work directory and the payload is pointed at the copy, so the
// source tree is never written. Every case saves to the same clean.json.
TEST_P(TableClean, CleansInTheFixedOrder) {
    TempRuntime rt;
    const auto& c = GetParam();
    Json p = c.payload;
    p["operation"] = "clean";
    // Cases without source_path clean the inline rows or data instead.
    if (p.contains("source_path")) {
        const auto copy = rt.work / p["source_path"].get<std::string>();
        fs::copy_file(FIXTURES / p["source_path"].get<std::string>(), copy);
        p["source_path"] = copy.string();
    }
    p["output_path"] = (rt.work / "clean.json").string();
    const auto r = tb::execute_table_runtime(p);
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result["rows_before"], c.rows_before);
    EXPECT_EQ(r.result["columns"], Json(c.columns));
    EXPECT_EQ(r.result["preview"], c.rows_after) << r.result["preview"].dump();
    EXPECT_EQ(r.result["rows_after"], c.rows_after.size());
    EXPECT_EQ(r.result["path"], (rt.work / "clean.json").string());
    ASSERT_TRUE(fs::exists(rt.work / "clean.json"));
}

INSTANTIATE_TEST_SUITE_P(Cases, TableClean, ::testing::ValuesIn(CLEAN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tables, NonUtf8CsvFailsClearlyAndWritesNothing) {
    TempRuntime rt;
    const auto src = rt.work / "latin1.csv";
    fs::copy_file(FIXTURES / "latin1.csv", src);
    const auto out = rt.work / "out.csv";
    const auto r = tb::execute_table_runtime(
        {{"operation", "clean"}, {"source_path", src.string()}, {"output_path", out.string()}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.result, src.string() + " is not UTF-8 text; save it as UTF-8 and try again");
    EXPECT_FALSE(fs::exists(out));
}

// With neither a source nor an output path, the inline rows are saved as outputs/table.csv under
// the work directory. weakly_canonical makes the comparison hold even when one path is relative or
// passes through links. The header is the position 0.
TEST(Tables, CleanWithoutAnyPathSavesTheDefaultCsvInOutputs) {
    TempRuntime rt;
    const auto r = tb::execute_table_runtime({{"operation", "clean"}, {"rows", rows({Json::array({"x"})})}});
    ASSERT_TRUE(r.ok) << r.result;
    const auto expected = rt.work / "outputs" / "table.csv";
    EXPECT_EQ(fs::weakly_canonical(r.result["path"].get<std::string>()), fs::weakly_canonical(expected));
    EXPECT_EQ(rt.read(expected), BOM + "0\r\nx\r\n");
}

// profile reports the raw header names. Qty has a count of 3 out of 5 rows because its empty cells
// are not counted, so the mean is (3 + 3 + 10) / 3 = 16/3. In the summary case, a column holding
// both text and a number is not treated as numeric, so stats stays empty.
TEST(Tables, SummaryStatsAndATableWithoutNumbers) {
    TempRuntime rt;
    const auto src = rt.work / "bom.csv";
    fs::copy_file(FIXTURES / "bom.csv", src);
    auto r = tb::execute_table_runtime({{"operation", "profile"}, {"path", src.string()}});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result["rows"], 5);
    EXPECT_EQ(r.result["numeric_columns"], Json({"Unit Price (USD)", "Qty"}));
    EXPECT_EQ(r.result["stats"]["Qty"],
              Json({{"count", 3}, {"mean", 16.0 / 3}, {"min", 3.0}, {"max", 10.0}}));
    EXPECT_EQ(r.result["stats"]["Unit Price (USD)"]["max"], 4.25);
    r = tb::execute_table_runtime({{"operation", "summary"}, {"data", rows({{{"a", "x"}}, {{"a", 1}}})}});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result["numeric_columns"], Json::array());
    EXPECT_EQ(r.result["stats"], Json::object());
    EXPECT_EQ(r.result["preview"], rows({{{"a", "x"}}, {{"a", 1}}}));
}

// The xlsx file written by one clean call is the source of the next, so values must survive the
// round trip. The fourth record comes back with its comma-containing name and its numbers intact.
TEST(Tables, CsvToXlsxToJsonKeepsValuesAndFormulaTextsStayText) {
    TempRuntime rt;
    const auto src = rt.work / "bom.csv";
    fs::copy_file(FIXTURES / "bom.csv", src);
    const auto xlsx = rt.work / "sheet.xlsx";
    auto r = tb::execute_table_runtime(
        {{"operation", "clean"}, {"source_path", src.string()}, {"output_path", xlsx.string()}});
    ASSERT_TRUE(r.ok) << r.result;
    const auto json = rt.work / "back.json";
    r = tb::execute_table_runtime(
        {{"operation", "clean"}, {"source_path", xlsx.string()}, {"output_path", json.string()}});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result["rows_after"], 4);
    EXPECT_EQ(dz::parse_json(rt.read(json))->at(3),
              Json({{"name", "Fig, dried"}, {"unit_price_usd", 4.25}, {"qty", 10}}));

    // A text that a spreadsheet would run is stored as a text cell; a real number stays a number.
    const auto inj = rt.work / "inj.xlsx";
    // No operation is given here, so the rows are written straight to the xlsx path.
    r = tb::execute_table_runtime({{"path", inj.string()},
                                   {"columns", {"v", "n"}},
                                   {"rows", rows({Json::array({"=cmd|' /C calc'!A0", -2})})}});
    ASSERT_TRUE(r.ok) << r.result;
    // The script reads p from the JSON sent on stdin and dumps its answer to stdout, which
    // run_python_json parses. openpyxl's data_type is s for a text cell and n for a number.
    const Json cells = tb::run_python_json(
        "import json,sys,openpyxl\nws=openpyxl.load_workbook(json.load(sys.stdin)['p']).active\n"
        "json.dump({'t':[ws['A2'].data_type, ws['B2'].data_type], 'v': ws['A2'].value}, sys.stdout)",
        {{"p", inj.string()}});
    EXPECT_EQ(cells["t"], Json({"s", "n"}));
    EXPECT_EQ(cells["v"], "=cmd|' /C calc'!A0");
}

TEST(Tables, FailuresAreResults) {
    TempRuntime rt;
    EXPECT_EQ(tb::execute_table_runtime({{"path", (rt.work / "x.csv").string()}, {"rows", "a"}}).result,
              "rows must be a list");
    EXPECT_EQ(
        tb::execute_table_runtime({{"path", (rt.work / "x.pdf").string()}, {"rows", Json::array()}}).result,
        "unsupported table format: pdf");
    // The file's content looks like CSV, but the .txt extension alone decides the rejection.
    const auto odd = rt.write(rt.work / "data.txt", "a\n1\n");
    EXPECT_EQ(tb::execute_table_runtime({{"operation", "summary"}, {"source_path", odd.string()}}).result,
              "unsupported source format: txt");
    const auto missing = rt.work / "nope.csv";
    EXPECT_EQ(tb::execute_table_runtime({{"operation", "summary"}, {"source_path", missing.string()}}).result,
              "source file not found: " + missing.string());
}

// Goes through the action registry rather than calling the tool directly. With no operation given,
// the record reports write; the format comes from the .md extension; and the relative outputs path
// is resolved to a file that exists afterwards.
TEST(Tables, RegisteredHandlerAnswersTheDetailedRecord) {
    TempRuntime rt;
    tb::register_tables();
    const auto reg = dz::actions::find_action_handler("table");
    ASSERT_TRUE(reg && reg->handler);
    const Json action = {{"type", "table"}};
    const Json payload = {{"path", "outputs/r.md"}, {"rows", rows({Json::array({1})})}};
    const std::string type = "table";
    const auto r = reg->handler({action, payload, type, true});
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result["operation"], "write");
    EXPECT_EQ(r.result["format"], "md");
    EXPECT_EQ(r.result["message"], "table saved: " + r.result["path"].get<std::string>() + " rows=1");
    EXPECT_TRUE(fs::exists(r.result["path"].get<std::string>()));
}

} // namespace

#pragma once
// Reading generated documents back for the office tests: python-docx and openpyxl in a python3 child, the
// zip's XML, PDF page counts (pdfinfo) and one rendered page (pdftoppm), and the office suite converting a
// document to PDF on its own.
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dz::testing {

// Runs python3 with `code`, the file as sys.argv[1], and parses the last line it prints as JSON.
inline Json python_read(const std::string& code, const std::filesystem::path& file) {
    platform::RunOptions o;
    o.argv = {platform::program_path("python3"), "-I", "-c", code, file.string()};
    o.timeout_sec = 120;
    auto r = platform::run_process(o);
    auto lines = r.out;
    while (!lines.empty() && lines.back() == '\n')
        lines.pop_back();
    auto pos = lines.rfind('\n');
    auto parsed = parse_json(pos == std::string::npos ? lines : lines.substr(pos + 1));
    EXPECT_TRUE(parsed.has_value()) << r.out << r.err;
    return parsed.value_or(Json());
}

// Paragraphs (text, style), tables (cell texts), inline pictures and section-level facts of a .docx.
inline Json read_docx(const std::filesystem::path& file) {
    return python_read(R"PY(
import json, sys, docx
d = docx.Document(sys.argv[1])
paras = [{"text": p.text, "style": p.style.name} for p in d.paragraphs]
tables = [[[c.text for c in row.cells] for row in t.rows] for t in d.tables]
fills = []
for t in d.tables:
    for row in t.rows:
        for c in row.cells:
            shd = c._tc.xpath("./w:tcPr/w:shd")
            fills.append(shd[0].get("{http://schemas.openxmlformats.org/wordprocessingml/2006/main}fill") if shd else None)
print(json.dumps({"paragraphs": paras, "tables": tables, "pictures": len(d.inline_shapes), "fills": fills}))
)PY",
                       file);
}

// Sheets with their cell values and kinds ("n" number, "s" text, "f" formula) of a workbook.
inline Json read_xlsx(const std::filesystem::path& file) {
    return python_read(R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {}
for ws in wb:
    out[ws.title] = [[[c.value, c.data_type] for c in row] for row in ws.iter_rows()]
print(json.dumps({"sheets": wb.sheetnames, "cells": out}, default=str))
)PY",
                       file);
}

// The chart parts of an .xlsx or the slides of a .pptx, from the zip's XML.
inline Json read_zip_xml(const std::filesystem::path& file) {
    return python_read(R"PY(
import json, re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = sorted(z.namelist())
charts = []
for n in names:
    if re.match(r"xl/charts/chart\d+\.xml$", n):
        x = z.read(n).decode("utf-8")
        charts.append({"kinds": re.findall(r"<c:(\w+Chart)>", x), "bar_dir": re.findall(r'<c:barDir val="(\w+)"', x),
                       "refs": re.findall(r"<c:f>([^<]+)</c:f>", x), "texts": re.findall(r"<a:t>([^<]*)</a:t>", x)})
def slide_no(n):
    return int(re.findall(r"\d+", n)[-1])
slides = []
for n in sorted([n for n in names if re.match(r"ppt/slides/slide\d+\.xml$", n)], key=slide_no):
    x = z.read(n).decode("utf-8")
    slides.append({"texts": re.findall(r"<a:t>([^<]*)</a:t>", x), "pictures": x.count("<p:pic>"),
                   "tables": x.count("<a:tbl>"), "bullets": x.count("<a:buChar")})
media = [n for n in names if n.startswith("ppt/media/") or n.startswith("word/media/")]
print(json.dumps({"charts": charts, "slides": slides, "media": media}))
)PY",
                       file);
}

// Pages of a PDF (pdfinfo), 0 when unreadable.
inline int pdf_pages(const std::filesystem::path& pdf) {
    platform::RunOptions o;
    o.argv = {platform::find_on_path("pdfinfo"), pdf.string()};
    o.timeout_sec = 60;
    auto r = platform::run_process(o);
    for (const auto& line : split(r.out, '\n'))
        if (line.rfind("Pages:", 0) == 0) return std::stoi(trim(line.substr(6)));
    return 0;
}

// Renders the first page of `pdf` as a PNG named `name` in a folder kept after the test for a person to
// look at; answers the PNG's path (empty when pdftoppm is missing).
inline std::filesystem::path keep_first_page(const std::filesystem::path& pdf, const std::string& name) {
    const std::string tool = platform::find_on_path("pdftoppm");
    if (tool.empty()) return {};
    const auto folder = std::filesystem::path(::testing::TempDir()) / "dozude_office_pages";
    std::filesystem::create_directories(folder);
    platform::RunOptions o;
    o.argv = {tool,
              "-png",
              "-r",
              "50",
              "-f",
              "1",
              "-l",
              "1",
              "-singlefile",
              pdf.string(),
              (folder / name).string()};
    o.timeout_sec = 60;
    platform::run_process(o);
    return folder / (name + ".png");
}

// Converts a document to PDF with the office suite's own command line (a check independent of the module).
inline std::filesystem::path convert_to_pdf(const std::filesystem::path& doc,
                                            const std::filesystem::path& out_dir) {
    const auto profile = out_dir / "convert_profile";
    platform::RunOptions o;
    o.argv = {platform::program_path("soffice"),
              "--headless",
              "--norestore",
              "-env:UserInstallation=file://" + profile.string(),
              "--convert-to",
              "pdf",
              "--outdir",
              out_dir.string(),
              doc.string()};
    o.timeout_sec = 180;
    platform::run_process(o);
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    return out_dir / (doc.stem().string() + ".pdf");
}

} // namespace dz::testing

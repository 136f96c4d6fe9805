#pragma once
// Reading HTML pages without a browser: cleaned text, title, forms, links, tables, elements by class, and
// URL resolution against the page address. Lenient on broken markup; never throws on page content.
#include "core/json.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dz::webtools {

// Character entities (named, decimal, hexadecimal) decoded; unknown ones kept as they are.
std::string decode_entities(std::string_view text);
// Script and style removed with their content, other tags replaced by a blank, entities decoded, white
// space collapsed to one blank, trimmed.
std::string clean_html_text(std::string_view html);
// The cleaned text of the first title element ("" when none).
std::string html_title(std::string_view html);

// `href` resolved against `base` (absolute, "//host", "/path", "?query", "#frag" and relative paths).
std::string resolve_url(std::string_view base, std::string_view href);
// Scheme of a URL, lower-cased ("" when it has none).
std::string url_scheme(std::string_view url);
// Only http and https are ever fetched, opened or followed.
bool is_web_url(std::string_view url);
std::string url_host(std::string_view url);
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Forms: {action, method, fields: [{name, value, type}]}.
Json extract_forms(std::string_view html, std::string_view page_url, std::size_t limit);
// Links: {url, title}; only http(s); equal (url, title) pairs once.
Json extract_links(std::string_view html, std::string_view page_url, std::size_t limit);

// One element found by tag and class: its attributes (entity-decoded) and inner HTML.
struct Element {
    std::map<std::string, std::string> attrs;
    std::string inner_html;
};
// Elements of tag `tag` ("" = any) whose class list holds `cls`, in document order.
std::vector<Element> elements_with_class(std::string_view html, std::string_view tag, std::string_view cls);

// Every table as rows of cell texts; a first row of header cells becomes the column names.
struct HtmlTable {
    std::vector<std::string> columns; // empty: the columns are numbered 0, 1, ...
    std::vector<std::vector<std::string>> rows;
};
std::vector<HtmlTable> extract_html_tables(std::string_view html);
// A table's rows as records keyed by column name (or number).
Json table_records(const HtmlTable& table, std::size_t limit);

} // namespace dz::webtools

/*
 * Runs a payload-driven cleaning pipeline over an in-memory table and builds a numeric summary of
 * a table. clean_loaded_table takes the table by value and applies each enabled step in a fixed
 * order: trimming texts, headers, empty rows and columns, filling, numeric conversion, filters,
 * column selection, dedupe, required columns, sorting, row limit and rounding. Later steps
 * therefore see only the columns and rows the earlier ones left. apply_filter erases rows whose
 * cell in one column fails a predicate built from the filter's operator. The anonymous-namespace
 * helpers coerce cells to numbers, resolve listed column names and order mixed cells for sorting.
 */
#include "tables/table_ops.hpp"

#include <functional>
#include <map>
#include <memory>

#include "core/regex.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>

namespace dz::tables {

namespace {

bool is_number(const Json& v) {
    return v.is_number();
}

// Booleans count as 1 or 0. Strings count only when stod consumes the whole trimmed text, so " 42
// " gives 42 but "42abc" gives nothing. Any exception stod throws also gives nothing.
std::optional<double> as_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (!v.is_string()) return std::nullopt;
    const std::string t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    std::size_t used = 0;
    try {
        const double d = std::stod(t, &used);
        if (used == t.size()) return d;
    } catch (...) {
    }
    return std::nullopt;
}

Json number_cell(double d) {
    // Whole finite values below 9e15 in magnitude become integer cells, so 3.0 is stored as 3,
    // while 3.5, infinities and NaN stay doubles. The bound keeps the value inside the range where
    // doubles hold integers exactly.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<long long>(d);
    return d;
}

// The listed names (a name, or a list of them) that are columns of `t`, in the listed order.
std::vector<std::string> existing_columns(const Table& t, const Json* listed) {
    std::vector<std::string> out;
    if (!listed || listed->is_null()) return out;
    // An absent or null list gives an empty result, and a single name is wrapped into a
    // one-element list. Unknown names and repeats are dropped, so the result may be empty even
    // when names were given.
    const Json list = listed->is_array() ? *listed : Json::array({*listed});
    for (const Json& n : list) {
        const std::string name = column_name(n);
        if (t.column_index(name) >= 0 && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(name);
    }
    return out;
}

// Lets a payload use any of several alias keys. A key holding null falls through to the next
// alias, and nullptr means none of them is set.
const Json* first_of(const Json& p, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (const Json* v = json_get(p, k); v && !v->is_null()) return v;
    return nullptr;
}

std::optional<long long> parse_int(const Json& v) {
    // The cast truncates numbers toward zero, so 2.9 gives 2 and -2.9 gives -2. After trimming,
    // strings must be a plain signed integer, and an out-of-range text makes stoll throw, which
    // yields nothing.
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    if (!v.is_string()) return std::nullopt;
    const std::string t = trim(v.get<std::string>());
    static const Regex integer(R"(^[+-]?\d+$)");
    if (!integer.matches(t)) return std::nullopt;
    try {
        return std::stoll(t);
    } catch (...) {
        return std::nullopt;
    }
}

std::string normalized_header(const std::string& name) {
    static const Regex separators(R"([\s/\\\-]+)");
    static const Regex other(R"([^a-z0-9_])");
    static const Regex underscores(R"(_+)");
    // Lower-cases the name and turns runs of whitespace, slashes, backslashes and hyphens into one
    // underscore. It then drops every other character outside a-z, 0-9 and underscore and
    // collapses repeated underscores. For example, "Unit Price / EUR" becomes "unit_price_eur".
    std::string n = underscores.replace(other.replace(separators.replace(to_lower(name), "_"), ""), "_");
    while (!n.empty() && n.front() == '_')
        n.erase(0, 1);
    while (!n.empty() && n.back() == '_')
        n.pop_back();
    // A header made only of dropped characters, such as "$%", falls back to "column".
    return n.empty() ? "column" : n;
}

// Normalisation is on when the key is absent. It is off for null, for false, and for the texts
// empty, "off" and "false" in any case. It is on for every other value, including the number 0.
bool header_switch_on(const Json& payload) {
    const Json* v = json_get(payload, "normalize_headers");
    if (!v) return true;
    if (v->is_null() || (v->is_boolean() && !v->get<bool>())) return false;
    if (v->is_string()) {
        const std::string t = to_lower(trim(v->get<std::string>()));
        return !(t.empty() || t == "off" || t == "false");
    }
    return true;
}

// Orders cells for sorting: numbers before texts, missing cells last.
int compare_cells(const Json& a, const Json& b) {
    // Null sorts after everything and ties with another null.
    if (a.is_null() || b.is_null()) return a.is_null() == b.is_null() ? 0 : (a.is_null() ? 1 : -1);
    // Booleans are read as 1 and 0, so true and 2 compare numerically. A number or boolean always
    // precedes any other non-null cell.
    const bool an = a.is_number() || a.is_boolean(), bn = b.is_number() || b.is_boolean();
    if (an && bn) {
        const double x = *as_number(a), y = *as_number(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (an != bn) return an ? -1 : 1;
    // Two non-numeric cells compare by text form, character by character, so "B" precedes "a".
    const std::string x = cell_text(a), y = cell_text(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

} // namespace

void apply_filter(Table& t, const Json& filter) {
    if (!filter.is_object()) return;
    // The filter needs a column, given under "column" or "field", that exists in the table;
    // otherwise the rows are left untouched.
    const Json* col = first_of(filter, {"column", "field"});
    if (!col) return;
    const long idx = t.column_index(column_name(*col));
    if (idx < 0) return;
    // The operator defaults to equality and is matched after trimming and lower-casing, so " GT "
    // selects the greater-than branch.
    std::string op = "==";
    if (const Json* o = first_of(filter, {"op", "operator"})) op = to_lower(trim(cell_text(*o)));
    const Json value = filter.value("value", Json());
    std::function<bool(const Json&)> keep;
    // Equality and inequality compare the raw cell with the value using Json's own operators,
    // without the numeric coercion the ordering branch applies.
    if (op == "==" || op == "eq")
        keep = [&](const Json& c) { return c == value; };
    else if (op == "!=" || op == "ne")
        keep = [&](const Json& c) { return c != value; };
    else if (op == ">" || op == "gt" || op == ">=" || op == "ge" || op == "<" || op == "lt" || op == "<=" ||
             op == "le") {
        // The target is parsed once. Text and number cells that read as numbers take part, while
        // boolean and null cells are never kept, and a non-numeric target rejects every row.
        const auto target = as_number(value);
        const std::string o = op;
        keep = [target, o](const Json& c) {
            const auto x = c.is_string() || c.is_number() ? as_number(c) : std::nullopt;
            if (!x || !target) return false;
            if (o == ">" || o == "gt") return *x > *target;
            if (o == ">=" || o == "ge") return *x >= *target;
            if (o == "<" || o == "lt") return *x < *target;
            // Only "<=" and "le" reach here, because the outer test admits just these eight
            // operator names.
            return *x <= *target;
        };
    } else if (op == "contains" || op == "not_contains") {
        std::shared_ptr<Regex> re;
        try {
            // The value is compiled as a case-insensitive regular expression, so "contains" is a
            // pattern match on the cell text rather than a literal substring test.
            re = std::make_shared<Regex>(cell_text(value), Regex::icase);
        } catch (const std::exception&) {
            // A pattern that fails to compile becomes a runtime_error naming the column and the
            // pattern. The error propagates out of clean_loaded_table.
            throw std::runtime_error("invalid pattern in filter on " +
                                     t.columns[static_cast<std::size_t>(idx)] + ": " + cell_text(value));
        }
        const bool want = op == "contains";
        keep = [re, want](const Json& c) { return re->matches(cell_text(c)) == want; };
    } else if (op == "starts_with") {
        // Searching backwards from position 0 only tests the prefix, so this is a case-sensitive
        // starts-with. An empty value keeps every row.
        keep = [&](const Json& c) { return cell_text(c).rfind(cell_text(value), 0) == 0; };
    } else if (op == "ends_with") {
        keep = [&](const Json& c) {
            const std::string s = cell_text(c), e = cell_text(value);
            // An empty suffix keeps every row, and a cell text shorter than the value is always
            // dropped.
            return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
        };
    } else if (op == "in" || op == "not_in") {
        // A scalar value is treated as a one-element list, and membership uses Json equality.
        const Json list = value.is_array() ? value : Json::array({value});
        const bool want = op == "in";
        keep = [list, want](const Json& c) {
            return (std::find(list.begin(), list.end(), c) != list.end()) == want;
        };
    } else if (op == "truthy") {
        keep = json_truthy;
    } else if (op == "falsy") {
        keep = [](const Json& c) { return !json_truthy(c); };
    } else {
        return; // unknown operator: the filter is skipped
    }
    // erase_if removes the failing rows in place and keeps the remaining rows in their order.
    std::erase_if(t.rows,
                  [&](const std::vector<Json>& row) { return !keep(row[static_cast<std::size_t>(idx)]); });
}

CleanResult clean_loaded_table(Table t, const Json& p) {
    CleanResult out;
    // Counted before any step, so callers can report how many rows the pipeline removed.
    out.rows_before = t.rows.size();
    // On by default. A text that trims to empty stays an empty string rather than missing, so
    // drop_empty_rows below does not remove it.
    if (json_bool(p, "strip_strings", true))
        for (auto& row : t.rows)
            for (auto& cell : row)
                if (cell.is_string()) cell = trim(cell.get<std::string>());
    if (header_switch_on(p)) {
        std::map<std::string, int> seen;
        for (auto& name : t.columns) {
            const std::string base = normalized_header(name);
            // Duplicate normalised headers get a suffix starting at 2. For example, "Name", "name
            // " and "NAME" become name, name_2 and name_3.
            const int n = ++seen[base];
            name = n == 1 ? base : base + "_" + std::to_string(n);
        }
    }
    // Renaming runs after normalisation, so when that step is on the keys must match the
    // normalised names. Columns not listed keep their names.
    if (const Json* ren = json_get(p, "rename_columns"); ren && ren->is_object())
        for (auto& name : t.columns)
            if (ren->contains(name)) name = column_name(ren->at(name));
    // Removes rows in which every cell is null. A row with no cells also goes, since all_of is
    // true on an empty range.
    if (json_bool(p, "drop_empty_rows", true))
        std::erase_if(t.rows, [](const auto& row) {
            return std::all_of(row.begin(), row.end(), [](const Json& c) { return c.is_null(); });
        });
    if (json_bool(p, "drop_empty_columns", false)) {
        // Columns are walked from last to first, so erasing one does not shift the indexes still
        // to be visited. With no rows, every column counts as empty and is dropped.
        for (std::size_t c = t.columns.size(); c-- > 0;) {
            if (std::all_of(t.rows.begin(), t.rows.end(),
                            [c](const auto& row) { return row[c].is_null(); })) {
                t.columns.erase(t.columns.begin() + static_cast<long>(c));
                for (auto& row : t.rows)
                    row.erase(row.begin() + static_cast<long>(c));
            }
        }
    }
    // Filling happens before numeric conversion. A fill text that is not a number therefore
    // becomes missing again in any converted column.
    if (const Json* fill = json_get(p, "fillna"); fill && !fill->is_null())
        for (auto& row : t.rows)
            for (auto& cell : row)
                if (cell.is_null()) cell = *fill;
    if (const Json* nums = json_get(p, "numeric_columns"); nums && !nums->is_null()) {
        // "all_numeric_like" converts every column. Any cell as_number cannot read becomes
        // missing: "abc" gives null, "7" gives 7 and true gives 1.
        std::vector<std::string> names = nums->is_string() && nums->get<std::string>() == "all_numeric_like"
                                             ? t.columns
                                             : existing_columns(t, nums);
        for (const auto& name : names) {
            const auto c = static_cast<std::size_t>(t.column_index(name));
            for (auto& row : t.rows) {
                const auto d = as_number(row[c]);
                row[c] = d ? number_cell(*d) : Json();
            }
        }
    }
    // Filters run in list order, each on the rows the previous one left. A non-array value is
    // ignored.
    if (const Json* filters = json_get(p, "filters"); filters && filters->is_array())
        for (const Json& f : *filters)
            apply_filter(t, f);
    // Projects the table onto the listed existing columns, in the listed order. When none of them
    // exist, all columns are kept.
    if (const auto keep = existing_columns(t, first_of(p, {"select_columns", "columns_only"}));
        !keep.empty()) {
        Table s;
        s.columns = keep;
        for (const auto& row : t.rows) {
            std::vector<Json> r;
            for (const auto& name : keep)
                r.push_back(row[static_cast<std::size_t>(t.column_index(name))]);
            s.rows.push_back(std::move(r));
        }
        t = std::move(s);
    }
    // Dedupe runs when "dedupe" is truthy or a key list is given. When the key list names no
    // existing column, every column forms the key.
    const Json* dedupe_by = first_of(p, {"dedupe_by", "unique_by"});
    if (json_bool(p, "dedupe") || dedupe_by) {
        std::vector<std::size_t> key_cols;
        for (const auto& name : existing_columns(t, dedupe_by))
            key_cols.push_back(static_cast<std::size_t>(t.column_index(name)));
        if (key_cols.empty())
            for (std::size_t c = 0; c < t.columns.size(); ++c)
                key_cols.push_back(c);
        // With "last", the scan runs from the bottom, so the latest row of each duplicate group
        // survives. The survivors still keep their original order.
        const bool keep_last = to_lower(json_str(p, "dedupe_keep", "first")) == "last";
        std::set<std::string> seen;
        std::vector<bool> keep(t.rows.size());
        for (std::size_t k = 0; k < t.rows.size(); ++k) {
            const std::size_t r = keep_last ? t.rows.size() - 1 - k : k;
            Json key = Json::array();
            for (auto c : key_cols)
                key.push_back(t.rows[r][c]);
            // The key is the dumped JSON array of key cells, so type matters as well as text: [1]
            // and ["1"] are distinct keys.
            keep[r] = seen.insert(key.dump()).second;
        }
        std::vector<std::vector<Json>> rows;
        for (std::size_t r = 0; r < t.rows.size(); ++r)
            if (keep[r]) rows.push_back(std::move(t.rows[r]));
        t.rows = std::move(rows);
    }
    // Drops rows missing a value in any listed required column. This runs after selection, so a
    // required column that selection removed is no longer checked.
    if (const auto required = existing_columns(t, first_of(p, {"dropna_columns", "required_columns"}));
        !required.empty())
        std::erase_if(t.rows, [&](const auto& row) {
            return std::any_of(required.begin(), required.end(), [&](const auto& n) {
                return row[static_cast<std::size_t>(t.column_index(n))].is_null();
            });
        });
    if (const auto sort_cols = existing_columns(t, json_get(p, "sort_by")); !sort_cols.empty()) {
        std::vector<bool> ascending;
        // ascending may be one flag or a list with one flag per sort column. A short list repeats
        // its last flag, so [false] with three sort columns sorts all three descending. An empty
        // list means ascending.
        const Json asc = p.value("ascending", Json(true));
        if (asc.is_array())
            for (const Json& a : asc)
                ascending.push_back(json_truthy(a));
        else
            ascending.push_back(json_truthy(asc));
        if (ascending.empty()) ascending.push_back(true);
        while (ascending.size() < sort_cols.size())
            ascending.push_back(ascending.back());
        // stable_sort keeps the earlier order among rows that are equal on every sort column.
        std::stable_sort(t.rows.begin(), t.rows.end(), [&](const auto& a, const auto& b) {
            for (std::size_t i = 0; i < sort_cols.size(); ++i) {
                const auto c = static_cast<std::size_t>(t.column_index(sort_cols[i]));
                int cmp = compare_cells(a[c], b[c]);
                // Missing cells stay last in either direction.
                if (!ascending[i] && !a[c].is_null() && !b[c].is_null()) cmp = -cmp;
                if (cmp != 0) return cmp < 0;
            }
            return false;
        });
    }
    // A negative limit keeps no rows, and a limit above the row count changes nothing. A value
    // parse_int rejects leaves the rows as they are.
    if (const Json* lim = json_get(p, "limit_rows"); lim && !lim->is_null())
        if (const auto n = parse_int(*lim))
            t.rows.resize(std::min<std::size_t>(t.rows.size(), static_cast<std::size_t>(std::max(0LL, *n))));
    if (const Json* rnd = json_get(p, "round"); rnd && !rnd->is_null())
        if (const auto n = parse_int(*rnd)) {
            // Scale is 10^n. With n = 2, the float 3.14159 becomes round(314.159)/100 = 3.14.
            // Integer cells change only for negative n: with n = -2, 1234 becomes
            // round(12.34)/0.01 = 1200, stored as an integer.
            const double scale = std::pow(10.0, static_cast<double>(*n));
            for (auto& row : t.rows)
                for (auto& cell : row)
                    if (cell.is_number_float())
                        cell = std::round(cell.get<double>() * scale) / scale;
                    else if (cell.is_number() && *n < 0)
                        cell = number_cell(std::round(cell.get<double>() * scale) / scale);
        }
    out.table = std::move(t);
    return out;
}

// Reports count, mean, min and max only for columns whose non-null cells are all numbers. A column
// with any other cell, or with only nulls, is left out of both numeric_columns and stats.
Json summarize_loaded_table(const Table& t) {
    Json numeric = Json::array();
    Json stats = Json::object();
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
        std::size_t count = 0;
        bool all_numbers = true;
        double sum = 0, lo = 0, hi = 0;
        for (const auto& row : t.rows) {
            const Json& v = row[c];
            if (v.is_null()) continue;
            if (!is_number(v)) {
                all_numbers = false;
                break;
            }
            const double d = v.get<double>();
            // The first number seeds min and max, so the zero initial values never leak into them.
            lo = count ? std::min(lo, d) : d;
            hi = count ? std::max(hi, d) : d;
            sum += d;
            ++count;
        }
        if (!all_numbers || count == 0) continue;
        numeric.push_back(t.columns[c]);
        stats[t.columns[c]] = {
            {"count", count}, {"mean", sum / static_cast<double>(count)}, {"min", lo}, {"max", hi}};
    }
    return {{"rows", t.rows.size()},
            {"columns", Json(t.columns)},
            {"numeric_columns", numeric},
            {"preview", preview_records(t)},
            {"stats", stats}};
}

} // namespace dz::tables

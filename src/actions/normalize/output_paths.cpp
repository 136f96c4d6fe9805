// Output paths of generated artifacts: the path a request names, and the path an action writes to.
#include "actions/normalize/normalize.hpp"
#include "actions/normalize/normalize_detail.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace dz::actions {

using namespace detail;

namespace {

// Path characters are ASCII on purpose: a name written in other letters is not taken as a path.
const Regex& path_pattern(const std::vector<std::string>& extensions) {
    // One compiled pattern is kept per distinct alternation for the life of the process. The mutex
    // serializes lookup and insert into the map. Entries are never erased, so the returned
    // reference stays valid after the lock is released.
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Regex>> cache;
    std::string alternatives;
    for (const std::string& ext : extensions) {
        std::string clean;
        // Each extension keeps only its letters and digits, so ".docx" becomes "docx" and no regex
        // metacharacter reaches the pattern. An extension left empty is skipped.
        for (char c : ext)
            if (std::isalnum(static_cast<unsigned char>(c))) clean += c;
        if (clean.empty()) continue;
        if (!alternatives.empty()) alternatives += '|';
        alternatives += clean;
    }
    // An empty negative lookahead never matches, so an empty or all-punctuation list finds no path
    // instead of producing a pattern with an empty alternation.
    if (alternatives.empty()) alternatives = "(?!)";
    std::lock_guard<std::mutex> guard(lock);
    auto& slot = cache[alternatives];
    if (!slot)
        slot = std::make_unique<Regex>("[A-Za-z0-9_./\\\\:-]+\\.(?:" + alternatives + ")(?![A-Za-z0-9_])",
                                       Regex::icase);
    return *slot;
}

// Maps an action kind to the extensions its output may carry. An unknown kind falls back to the
// shared default list.
const std::vector<std::string>& extensions_for(std::string_view kind) {
    static const std::vector<std::string> word = {"docx"};
    static const std::vector<std::string> powerpoint = {"pptx"};
    static const std::vector<std::string> excel = {"xlsx", "xls"};
    static const std::vector<std::string> table = {"xlsx", "csv", "json", "md", "txt"};
    static const std::vector<std::string> file = {"txt", "md", "json", "csv"};
    static const std::vector<std::string> image = {"png", "jpg", "jpeg", "webp"};
    if (kind == "office_word") return word;
    if (kind == "office_powerpoint") return powerpoint;
    if (kind == "office_excel") return excel;
    if (kind == "table") return table;
    if (kind == "file") return file;
    if (kind == "image_generate") return image;
    return default_output_extensions();
}

// Removes every leading and trailing quote or backtick in any mix, so "`'a.txt'`" becomes "a.txt";
// quotes inside the text stay.
std::string strip_quotes(std::string text) {
    auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!text.empty() && quote(text.front()))
        text.erase(text.begin());
    while (!text.empty() && quote(text.back()))
        text.pop_back();
    return text;
}

} // namespace

const std::vector<std::string>& default_output_extensions() {
    static const std::vector<std::string> exts = {"docx",     "pptx", "xlsx", "xls", "csv", "json", "md",
                                                  "markdown", "txt",  "pdf",  "png", "jpg", "jpeg"};
    return exts;
}

// Returns the last path in the text that ends in one of the extensions. For example, "save to
// a.md, then b.md" gives "b.md". Empty text, or text with no such path, gives "".
std::string extract_requested_output_path(std::string_view request_text,
                                          const std::vector<std::string>& extensions) {
    if (request_text.empty()) return "";
    const Regex& pattern = path_pattern(extensions.empty() ? default_output_extensions() : extensions);
    auto matches = pattern.find_all(sanitize_utf8(request_text));
    if (matches.empty()) return "";
    return strip_quotes(trim(matches.back().str()));
}

std::string resolve_output_path_for_action(std::string_view kind, const Json& payload,
                                           std::string_view request_text, std::string_view default_name) {
    // Precedence: a non-blank "path", then "output_path", then a path named in the request with
    // the kind's extensions, and last "outputs" joined with default_name by the platform
    // separator.
    if (non_blank(payload, "path")) return text_of(payload, "path");
    if (non_blank(payload, "output_path")) return text_of(payload, "output_path");
    std::string requested = extract_requested_output_path(request_text, extensions_for(kind));
    if (!requested.empty()) return requested;
    return (std::filesystem::path("outputs") / std::string(default_name)).string();
}

} // namespace dz::actions

#pragma once
// Word lists and text scanners shared by the local shortcuts, the complexity assessment and the
// execution brief: term lists, whole-word term matching, clause markers and the requested-path scanner.
#include "core/json.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dz::agent {

using TermList = std::span<const std::string_view>;

inline constexpr std::string_view COMPLEX_SEQUENCE_TERMS[] = {"接著",  "然後",   "之後",  "最後", "同時",
                                                              "先",    "再",     "並且",  "流程", "then",
                                                              "after", "before", "while", "loop"};

inline constexpr std::string_view COMPLEX_ARTIFACT_TERMS[] = {
    "報告",       "簡報", "文件",  "skill", "表格", "圖表", "網頁",   "圖片",        "ppt",
    "powerpoint", "word", "excel", "下載",  "輸出", "存檔", "自動化", "browser_task"};

inline constexpr std::string_view DIRECT_RUNTIME_TERMS[] = {"run", "cmd",  "command", "shell", "python",
                                                            "py",  "執行", "打開",    "開啟",  "啟動"};

inline constexpr std::string_view DEEP_THINK_TERMS[] = {
    "research", "analyze", "analysis", "整理", "比較", "規劃",  "workflow", "bridge",  "skill",
    "自動化",   "報告",    "簡報",     "ppt",  "word", "excel", "download", "browser", "office"};

// Extensions of the files an execution brief tracks as requested artifacts.
inline constexpr std::string_view BRIEF_ARTIFACT_EXTENSIONS[] = {
    "png", "jpg", "jpeg", "webp", "docx", "xlsx", "pptx", "csv", "md", "txt", "pdf", "json", "html"};

// The request text of an event: the first of text, message, prompt, query, task that is a non-blank
// string, trimmed; else empty.
std::string request_text_from_event(const Json& event_data);

// Lower case (ASCII letters; other scripts have no case in the vocabulary) of the trimmed text.
std::string lowered(std::string_view text);
// The lower-cased text with every white space character (Unicode included) removed.
std::string compacted(std::string_view text);
// The same two views of the request's words (`request_words`: URLs out, paths reduced to their
// extensions). Every request-term test looks at these, so a folder or site name is never a request word.
std::string lowered_words(std::string_view text);
std::string compacted_words(std::string_view text);

// Term matching on lower-cased text. Terms of Latin letters match as whole words: a letter, digit or
// "_" may not touch the term where the term itself begins or ends with one, except a plural "s" after
// a final letter ("skill" finds "skills", "fix" does not find "prefix"). Other terms (Chinese) match
// as substrings.
bool contains_term(std::string_view lowered_text, std::string_view term);
bool contains_any(std::string_view lowered_text, TermList terms);
// The listed terms found in the text, in list order.
std::vector<std::string> matched_terms(std::string_view lowered_text, TermList terms);
// Prefix test with the same word rule at the end of the prefix ("play" does not start "playlist").
bool starts_with_term(std::string_view lowered_text, std::string_view term);

// Clause markers: the number of "，", ",", "、", ";", "；" and line breaks.
std::size_t count_clause_markers(std::string_view text);

// Requested paths: every maximal run of ASCII letters, digits, "_", ".", "/", "\", ":", "-" and "~" that
// ends in a dot and 2 to 8 letters or digits, in order of appearance. Sentence punctuation ("." or
// ":") after the extension is not part of the path. With `extensions`, only runs whose extension is
// one of them (any case, without a leading dot).
struct PathScanOptions {
    // Skip what only looks like a file: URLs ("scheme://", "www."), version numbers ("3.11") and host
    // names without a folder part ("google.com").
    bool files_only = false;
};
std::vector<std::string> extract_requested_paths(std::string_view text, TermList extensions = {},
                                                 PathScanOptions options = {});
// The last requested path with one of the extensions, or empty.
std::string last_requested_path(std::string_view text, TermList extensions);

} // namespace dz::agent

#pragma once
// Python code of the local workflows' `python` steps (internal to the agent module). Every text a script
// receives is written into it as a JSON literal, which Python reads as the same value. The scripts use the
// helpers the skill runtime offers to in-process code (skill_runtime_info, load_json_file, read_text_file,
// write_text_file, list_skill_catalog), so every file they write passes the writable-path rule.
#include <string>
#include <string_view>

namespace dz::agent::fallback_scripts {

// The installed versions of requests and httpx and a Markdown comparison table, written to `md_path`;
// result {ok, output_path}.
std::string requests_httpx_comparison(std::string_view md_path);

// Every ".json" file under the data directory with its size, as a CSV (UTF-8 with byte-order mark) and a
// Markdown table; result {ok, csv_path, md_path, count}.
std::string json_inventory(std::string_view csv_path, std::string_view md_path);

// The skill catalog's active, historical and archived skills with their exports, as Markdown;
// result {ok, path, count}.
std::string skill_digest(std::string_view md_path);

// Slides from the workspace notes (`from_workspace`) or from the long-term memory; result {slides}.
std::string memory_slides(bool from_workspace);

// Device rows, recent inbox events, memory items and three slides for the operations report;
// result {device_rows, events, memory_items, slides}.
std::string operations_data();

} // namespace dz::agent::fallback_scripts

#pragma once
// Long-term memory (long_term_memory.json): a profile and three bounded lists of memory items, with a
// keyword scorer for retrieval and the task-outcome summary.
#include "core/json.hpp"

#include <filesystem>
#include <string>

namespace dz::memory {

namespace fs = std::filesystem;

inline constexpr std::size_t LONG_MEMORY_LIST_MAX = 400;

fs::path long_term_memory_file(); // DATA/long_term_memory.json

Json normalize_long_term_memory(const Json& payload);

// The normalised store. A damaged file is kept (.corrupt) and replaced by an empty store; a read error
// (permissions, too many open files) throws std::runtime_error and writes nothing.
Json ensure_long_term_memory_file(const fs::path& path);
void save_long_term_memory(const fs::path& path, const Json& payload);

struct MemoryRecord {
    std::string category = "episodes";
    std::string title;
    std::string text;
    Json tags = Json::array();
    std::string source = "assistant";
    std::string request;
    std::string status = "info";
    Json artifacts = Json::array();
    Json metadata = Json::object();
};
Json record_memory_item(const fs::path& path, const MemoryRecord& record);

int score_memory_item(const Json& item, const std::vector<std::string>& terms);
Json search_memory_items(const fs::path& path, std::string_view query, int limit = 6);
Json build_memory_context(const fs::path& path, std::string_view query, int limit = 5);
Json recent_memory_items(const fs::path& path, int limit = 8);
// What recent_memory_items(path, limit) holds, told without copying the items: {"count": its size,
// "recent_titles": the non-blank titles (trimmed) of its first `titles` items}.
Json recent_memory_overview(const fs::path& path, int limit, int titles);

Json summarize_task_outcome(std::string_view request_text, std::string_view response_text,
                            const Json& execution_results, const Json& repair_results = Json::array(),
                            std::string_view repair_error = "", std::string_view followup_text = "");

// The `long_memory` action.
OpResult execute_long_memory_runtime(const Json& memory_action, bool details = false);

} // namespace dz::memory

#pragma once
// Pieces shared by the local workflow rules (internal to the agent module): the request as the rules see
// it, the workflow frame, and the rules that build documents, images and browser tasks.
#include "core/json.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::agent {

struct FallbackRequest {
    std::string text;  // trimmed request text
    std::string low;   // lower-cased
    std::string words; // lower-cased request words: words inside paths and URLs are not request words
    const Json& data;

    // Whole-word match for Latin terms, substring match for Chinese ones.
    bool has(std::string_view term) const;
    bool has_any(std::initializer_list<std::string_view> terms) const;
    template <std::size_t N> bool has_any(const std::string_view (&terms)[N]) const {
        for (std::string_view t : terms)
            if (has(t)) return true;
        return false;
    }
    // The last path of the text with one of the extensions, or empty / `fallback`.
    std::string requested(std::initializer_list<std::string_view> extensions) const;
    std::string requested_or(std::initializer_list<std::string_view> extensions, std::string fallback) const;
};
FallbackRequest make_fallback_request(const std::string& text, const Json& event_data);

// A `workflow` payload {name, plan, steps, max_steps 20, loop_limit 4}.
Json fallback_workflow(std::string_view name, const std::vector<std::string>& plan,
                       std::initializer_list<Json> steps);
Json fallback_workflow_of(std::string_view name, const std::vector<std::string>& plan, Json steps);

std::optional<Json> image_generate_rule(const FallbackRequest& r);
std::optional<Json> food_report_rule(const FallbackRequest& r);
std::optional<Json> word_report_rule(const FallbackRequest& r);
std::optional<Json> image_pitch_rule(const FallbackRequest& r);
std::optional<Json> ops_report_rule(const FallbackRequest& r);
std::optional<Json> workspace_memory_ppt_rule(const FallbackRequest& r);
std::optional<Json> browser_docs_rule(const FallbackRequest& r);
std::optional<Json> sales_chart_rule(const FallbackRequest& r);

} // namespace dz::agent

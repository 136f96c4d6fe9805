/*
 * Scores how demanding a chat request is and decides whether it goes to the multi-agent pipeline.
 * A direct intent payload, when one can be built, ends the check at once with score 0 and mode
 * direct. Otherwise each rule that holds adds one point and a reason string. A request with a
 * direct runtime term, a score of at most 1 and at most 40 code points stays direct; the pipeline
 * is used only for the listed chat events with non-empty text and a score of at least 2, in mode
 * deep_agent from a score of 5.
 */
#include "agent/routing/request_complexity.hpp"

#include "agent/local/local_shortcuts.hpp"
#include "agent/routing/request_terms.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace dz::agent {

namespace {

// Event types whose requests may run through the multi-agent pipeline.
constexpr std::string_view AGENT_PIPELINE_EVENTS[] = {"cli_chat", "web_chat", "user_input", "telegram_chat"};

// The first three hits, comma-joined, for the reason text.
std::string first_hits(const std::vector<std::string>& hits) {
    std::vector<std::string> head(
        hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, hits.size())));
    return join(head, ",");
}

Json assessment(const std::string& text, int score, bool use_pipeline, const Json& reasons,
                std::string_view mode, Json direct_payload) {
    return Json{{"text", text},       {"score", score}, {"use_agent_pipeline", use_pipeline},
                {"reasons", reasons}, {"mode", mode},   {"direct_payload", std::move(direct_payload)}};
}

} // namespace

Json assess_request_complexity(std::string_view event_type, const Json& event_data) {
    const std::string text = request_text_from_event(event_data);
    if (auto direct = build_direct_intent_payload(event_type, event_data))
        return assessment(text, 0, false, Json::array({"direct_intent_router"}), "direct",
                          std::move(*direct));

    const std::string low = lowered_words(text);
    const std::size_t length = cp_len(text);
    int score = 0;
    Json reasons = Json::array();
    // Thresholds are cumulative; e.g. a 70-code-point request earns both length>=24 and
    // length>=64.
    auto point = [&](bool condition, std::string reason) {
        if (!condition) return;
        ++score;
        reasons.push_back(std::move(reason));
    };

    point(length >= 24, "length>=24");
    point(length >= 64, "length>=64");
    point(length >= 120, "length>=120");
    const auto sequence = matched_terms(low, COMPLEX_SEQUENCE_TERMS);
    point(!sequence.empty(), "sequence:" + first_hits(sequence));
    point(sequence.size() >= 2, "sequence>=2");
    const auto artifacts = matched_terms(low, COMPLEX_ARTIFACT_TERMS);
    point(!artifacts.empty(), "artifact:" + first_hits(artifacts));
    point(artifacts.size() >= 2, "artifact>=2");
    const auto deep = matched_terms(low, DEEP_THINK_TERMS);
    point(deep.size() >= 2, "deep_terms>=2");
    point(deep.size() >= 4, "deep_terms>=4");
    const std::size_t clauses = count_clause_markers(text);
    point(clauses >= 2, "clauses>=2");
    point(clauses >= 4, "clauses>=4");
    // Matches markers such as "3." or "1、" / "1)" in the request words; the pattern is compiled
    // once.
    static const Regex numbered(R"(\d+\.|[1-9][、.)])");
    point(numbered.matches(request_words(text)), "numbered_steps");

    // Checked after scoring so that a short runtime command stays direct even in a pipeline event.
    if (contains_any(low, DIRECT_RUNTIME_TERMS) && score <= 1 && length <= 40) {
        reasons.push_back("direct_runtime_bias");
        return assessment(text, score, false, reasons, "direct", nullptr);
    }
    const bool pipeline_event = std::find(std::begin(AGENT_PIPELINE_EVENTS), std::end(AGENT_PIPELINE_EVENTS),
                                          event_type) != std::end(AGENT_PIPELINE_EVENTS);
    const bool use_pipeline = pipeline_event && !text.empty() && score >= 2;
    // E.g. a web_chat request of 130 code points with two sequence terms and nothing else scores 3
    // for length plus 2 for sequence, 5 in all, giving deep_agent.
    const std::string_view mode = !use_pipeline ? "direct" : (score >= 5 ? "deep_agent" : "agent");
    return assessment(text, score, use_pipeline, reasons, mode, nullptr);
}

} // namespace dz::agent

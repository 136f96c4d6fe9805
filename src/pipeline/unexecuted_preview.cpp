/*
 * Builds a plain-text preview of a planned but unexecuted payload. Workflows get a 結論 section, a
 * 進度 list of up to four plan entries or labelled steps, and a 技術細節 section with the step count and
 * up to six distinct action types. Batches list up to four action summaries and their types. Any
 * other payload yields a one-line type list, or empty text when no type is found.
 */
#include "pipeline/unexecuted_preview.hpp"

#include "actions/dispatcher.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace dz::pipeline {

namespace {

// Collects distinct types in first-seen order, using "type" or else detect_action_type; empty
// objects and entries without a type are skipped, and the loop stops once limit types are found.
std::vector<std::string> action_types(const Json& actions_list, std::size_t limit) {
    std::vector<std::string> out;
    if (!actions_list.is_array()) return out;
    for (const auto& a : actions_list) {
        if (!a.is_object() || a.empty()) continue;
        std::string type = json_str(a, "type");
        if (type.empty()) type = actions::detect_action_type(a);
        if (!type.empty() && std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
        if (out.size() >= limit) break;
    }
    return out;
}

} // namespace

std::string unexecuted_preview_text(const Json& payload) {
    if (!(payload.is_object() || payload.is_array()) || payload.empty()) return "";
    const std::string type = payload.is_object() ? json_str(payload, "type") : std::string();
    std::vector<std::string> lines;
    if (type == "workflow") {
        const Json* body_ptr = json_get(payload, "workflow");
        // A nested "workflow" object is read when present, otherwise the payload itself.
        const Json body = body_ptr && body_ptr->is_object() ? *body_ptr : payload;
        const Json plan = body.value("plan", Json::array());
        const Json steps = body.value("steps", Json::array());
        lines = {"結論", "- 已先規劃好可執行流程，尚未開始動作。"};
        std::vector<std::string> progress;
        if (plan.is_array() && !plan.empty()) {
            // Plan entries take precedence; steps are used only when plan is missing, not an
            // array, or empty.
            for (std::size_t i = 0; i < plan.size() && progress.size() < 4; ++i)
                progress.push_back(text_form(plan[i]));
        } else if (steps.is_array()) {
            // Only the first five steps are inspected and non-object steps are skipped, so fewer
            // than four lines can appear.
            for (std::size_t i = 0; i < steps.size() && i < 5 && progress.size() < 4; ++i) {
                const Json& s = steps[i];
                if (!s.is_object()) continue;
                std::string label = json_str(s, "label");
                if (label.empty()) label = json_str(s, "id");
                // The label comes from "label", then "id", then the literal "step", followed by
                // the action's public summary when the step has an action object.
                if (label.empty()) label = "step";
                if (const Json* a = json_get(s, "action"); a && a->is_object())
                    label += "：" + actions::public_action_summary(*a);
                progress.push_back(label);
            }
        }
        if (!progress.empty()) {
            lines.insert(lines.end(), {"", "進度"});
            for (const auto& p : progress)
                lines.push_back("- " + p);
        }
        Json step_actions = Json::array();
        if (steps.is_array())
            for (const auto& s : steps)
                if (s.is_object() && s.contains("action")) step_actions.push_back(s["action"]);
        const std::vector<std::string> types = action_types(step_actions, 6);
        const std::size_t step_count = steps.is_array() ? steps.size() : 0;
        // The technical section is left out only when there are no steps and no detected types.
        if (step_count > 0 || !types.empty()) {
            lines.insert(lines.end(), {"", "技術細節"});
            if (step_count > 0) lines.push_back("- 流程步數：" + std::to_string(step_count));
            if (!types.empty()) lines.push_back("- 控制類型：" + join(types, " / "));
        }
        return join(lines, "\n");
    }
    const Json listed = actions::extract_actions_payload(payload);
    const std::vector<std::string> types = action_types(listed, 6);
    if (type == "batch") {
        lines = {"結論", "- 已整理出一組可執行控制，尚未開始動作。", "", "進度"};
        // Lists up to four entries from extract_actions_payload through public_action_summary.
        for (std::size_t i = 0; i < listed.size() && i < 4; ++i)
            lines.push_back("- " + actions::public_action_summary(listed[i]));
        lines.insert(lines.end(), {"", "技術細節", "- 控制類型：" + join(types, " / ")});
        return join(lines, "\n");
    }
    // Returning empty text for a payload with no recognizable type lets callers show nothing.
    if (types.empty()) return "";
    return "已規劃可執行控制：" + join(types, " / ");
}

} // namespace dz::pipeline

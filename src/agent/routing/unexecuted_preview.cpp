/*
 * Turns a planned but unexecuted action payload into a short Chinese preview text. A workflow
 * payload gets a conclusion, up to four progress lines taken from its plan or else its steps, and
 * a technical section with the step count and action types. A batch payload lists up to four
 * action summaries and its types. Any other payload becomes a single line of up to six action
 * types, or an empty string when there are none. Action types and summaries come from the
 * dispatcher helpers.
 */
#include "agent/routing/unexecuted_preview.hpp"

#include "actions/dispatch/dispatcher.hpp"
#include "actions/normalize/normalize.hpp"
#include "core/text.hpp"

#include <vector>

namespace dz::agent {

namespace {

std::string item_text(const Json& item) {
    return item.is_string() ? item.get<std::string>() : text_form(item);
}

std::string first_types(const std::vector<std::string>& types, std::size_t n) {
    // `n` is clamped to the list size, so fewer than `n` types are taken as they are.
    std::vector<std::string> head(types.begin(), types.begin() + std::min(n, types.size()));
    return join(head, " / ");
}

std::string step_line(const Json& step) {
    std::string label = trim(json_str(step, "label"));
    // The label falls back from "label" to "id" to "step"; an action, when present, follows after
    // a full-width colon.
    if (label.empty()) label = trim(json_str(step, "id"));
    if (label.empty()) label = "step";
    if (const Json* action = json_get(step, "action"); action && !action->is_null())
        return label + "：" + actions::public_action_summary(*action);
    return label;
}

} // namespace

std::string build_unexecuted_preview_text(const Json& payload) {
    const std::vector<std::string> types = actions::collect_action_types(payload);
    // A non-object payload, such as an array, has no type and falls through to the last case.
    const std::string type = payload.is_object() ? json_str(payload, "type") : "";
    std::vector<std::string> lines;

    if (type == "workflow") {
        const Json* body_ptr = json_get(payload, "workflow");
        // Both a nested "workflow" object and a flat payload are read for "plan" and "steps".
        const Json body = body_ptr && body_ptr->is_object() ? *body_ptr : payload;
        const Json* plan = json_get(body, "plan");
        const Json* steps = json_get(body, "steps");
        const std::size_t step_count = steps && steps->is_array() ? steps->size() : 0;
        lines = {"結論", "- 已先規劃好可執行流程，尚未開始動作。"};
        std::vector<std::string> progress;
        // A non-empty plan takes precedence, and the steps are used only when it is absent or
        // empty.
        if (plan && plan->is_array() && !plan->empty()) {
            for (std::size_t i = 0; i < plan->size() && progress.size() < 4; ++i)
                progress.push_back("- " + item_text((*plan)[i]));
        } else if (step_count > 0) {
            // Only the first five steps are examined and non-object ones are skipped, so fewer
            // than four lines may appear.
            for (std::size_t i = 0; i < step_count && i < 5 && progress.size() < 4; ++i)
                if ((*steps)[i].is_object()) progress.push_back("- " + step_line((*steps)[i]));
        }
        if (!progress.empty()) {
            lines.push_back("");
            lines.push_back("進度");
            lines.insert(lines.end(), progress.begin(), progress.end());
        }
        // The technical section appears only when there is a step count or a type to show.
        if (step_count > 0 || !types.empty()) {
            lines.push_back("");
            lines.push_back("技術細節");
            if (step_count > 0) lines.push_back("- 流程步數：" + std::to_string(step_count));
            if (!types.empty()) lines.push_back("- 控制類型：" + first_types(types, 6));
        }
        return join(lines, "\n");
    }

    if (type == "batch") {
        const Json actions_list = actions::extract_actions_payload(payload);
        lines = {"結論", "- 已整理出一組可執行控制，尚未開始動作。", "", "進度"};
        for (std::size_t i = 0; i < actions_list.size() && i < 4; ++i)
            lines.push_back("- " + actions::public_action_summary(actions_list[i]));
        lines.push_back("");
        lines.push_back("技術細節");
        lines.push_back("- 控制類型：" + first_types(types, 6));
        return join(lines, "\n");
    }

    // The empty string here means the payload has no recognised actions.
    if (types.empty()) return "";
    return "已規劃可執行控制：" + first_types(types, 6);
}

} // namespace dz::agent

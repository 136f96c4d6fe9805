/*
 * Normalizes a model's task plan, merges fields from a Codex brief, and derives what the later
 * stages read: a numbered text plan, the skills still to be written, and the final payload with
 * agent metadata. merge_plan_with_codex_brief fills each row's id, title, goal, needs_skill and
 * success_criteria. make_plan_text and skill_specs_from_plan read those fields but also cope with
 * rows where they are missing. The field readers accept loose model output: values that are not
 * strings are read in text form, and booleans may arrive as strings or numbers.
 */
#include "agent/roles/agent_plan.hpp"

#include "actions/normalize/action_types.hpp"
#include "actions/normalize/normalize.hpp"
#include "core/text.hpp"
#include "skills/library.hpp"

#include <algorithm>
#include <array>

namespace dz::agent {

namespace {

// The text of a field, trimmed; non-texts in their text form, null as empty.
std::string field_text(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    if (!v || v->is_null()) return "";
    if (v->is_string()) return trim(v->get_ref<const std::string&>());
    return trim(text_form(*v));
}

// True for boolean true, for the strings "true", "yes" or "1" in any case and with surrounding
// spaces, and for non-zero numbers. Anything else is false, including "on", arrays and objects.
bool field_true(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_string()) {
        const std::string t = to_lower(trim(v->get_ref<const std::string&>()));
        return t == "true" || t == "yes" || t == "1";
    }
    if (v->is_number()) return v->get<double>() != 0.0;
    return false;
}

// Returns a copy of the array, or an empty array when the field is missing or is not an array.
Json list_field(const Json& obj, std::string_view key) {
    const Json* v = json_get(obj, key);
    return v && v->is_array() ? *v : Json::array();
}

// Joins only the first `n` elements; a value that is not an array gives an empty string.
std::string join_texts(const Json& list, std::size_t n, std::string_view sep) {
    std::vector<std::string> parts;
    if (list.is_array())
        for (std::size_t i = 0; i < list.size() && i < n; ++i)
            parts.push_back(list[i].is_string() ? list[i].get<std::string>() : text_form(list[i]));
    return join(parts, sep);
}

Json contract_rows(const Json& brief) {
    Json rows = Json::array();
    const Json contract = list_field(brief, "execution_contract");
    const Json tools = json_first_items(list_field(brief, "tool_candidates"), 3);
    for (std::size_t i = 0; i < contract.size() && i < 4; ++i) {
        const std::string n = std::to_string(i + 1);
        const std::string line =
            contract[i].is_string() ? contract[i].get<std::string>() : text_form(contract[i]);
        rows.push_back(Json{{"id", "codex_" + n},
                            {"title", "Codex phase " + n},
                            {"goal", line},
                            {"needs_skill", false},
                            {"skill_name", ""},
                            {"skill_purpose", ""},
                            {"reuse_existing_skill", "none"},
                            {"bridge_strategy", "mixed"},
                            {"modality", tools},
                            {"success_criteria", "phase completed and verified"}});
    }
    return rows;
}

bool is_update_operation(std::string_view op) {
    // The operation is trimmed and lower-cased before lookup, so " Update_Lib " counts.
    static constexpr std::array<std::string_view, 4> ops = {"update", "update_skill", "update_lib", "upsert"};
    const std::string o = to_lower(trim(op));
    return std::find(ops.begin(), ops.end(), o) != ops.end();
}

// The plan row asks to rewrite its skill rather than to write a missing one.
bool row_asks_for_update(const Json& row) {
    // Checked in order: reuse_existing_skill equal to "update", then the action's operation, then
    // an operation nested under action.skill.
    if (to_lower(field_text(row, "reuse_existing_skill")) == "update") return true;
    const Json* action = json_get(row, "action");
    if (!action || !action->is_object()) return false;
    if (is_update_operation(field_text(*action, "operation"))) return true;
    const Json* inner = json_get(*action, "skill");
    return inner && inner->is_object() && is_update_operation(field_text(*inner, "operation"));
}

} // namespace

Json merge_plan_with_codex_brief(const Json& plan_payload, const Json& brief_in) {
    // Non-object inputs become empty objects, so even a null plan ends up with `plan`, `notes` and
    // `codex_brief` fields.
    const Json brief = brief_in.is_object() ? brief_in : Json::object();
    Json merged = plan_payload.is_object() ? plan_payload : Json::object();

    Json rows = Json::array();
    const Json raw_rows = list_field(merged, "plan");
    for (std::size_t i = 0; i < raw_rows.size(); ++i) {
        const Json& raw = raw_rows[i];
        if (!raw.is_object()) continue;
        // The number is the position among all raw entries, so a skipped entry that is not an
        // object still uses one up. For [5, {}] the object gets step_2.
        const std::string fallback_id = "step_" + std::to_string(i + 1);
        Json row = raw;
        std::string id = field_text(row, "id");
        if (id.empty()) id = fallback_id;
        // The title falls back to the goal, then to the id; the goal falls back to the final
        // title. A row with only id "a" ends with title and goal both "a".
        std::string title = field_text(row, "title");
        if (title.empty()) title = field_text(row, "goal");
        if (title.empty()) title = id;
        std::string goal = field_text(row, "goal");
        if (goal.empty()) goal = title;
        std::string success = field_text(row, "success_criteria");
        if (success.empty()) success = "step output verified";
        row["id"] = id;
        row["title"] = title;
        row["goal"] = goal;
        row["needs_skill"] = field_true(row, "needs_skill");
        row["success_criteria"] = success;
        rows.push_back(std::move(row));
    }
    // Replaced only when no raw row was an object, so any valid model row keeps the contract rows
    // out.
    if (rows.empty()) rows = contract_rows(brief);
    merged["plan"] = rows;

    Json notes = Json::array();
    // An array of notes is kept as it is; any other non-null value becomes a single trimmed text
    // note.
    if (const Json* raw_notes = json_get(merged, "notes"); raw_notes && !raw_notes->is_null()) {
        if (raw_notes->is_array()) {
            notes = *raw_notes;
        } else {
            const std::string t =
                raw_notes->is_string() ? trim(raw_notes->get<std::string>()) : trim(text_form(*raw_notes));
            if (!t.empty()) notes.push_back(t);
        }
    }
    const std::string mode = field_text(brief, "mode");
    if (!mode.empty()) notes.push_back("Codex mode: " + mode);
    const Json artifacts = list_field(brief, "requested_artifacts");
    if (!artifacts.empty()) notes.push_back("Requested artifacts: " + join_texts(artifacts, 4, ", "));
    const Json tools = list_field(brief, "tool_candidates");
    if (!tools.empty()) notes.push_back("Preferred tools: " + join_texts(tools, 6, ", "));
    // Model notes come before the brief lines, and the list is capped at 10 kept notes. If the
    // model already gave ten notes, the brief lines are dropped.
    Json kept = Json::array();
    for (const auto& note : notes) {
        const std::string t = note.is_string() ? trim(note.get<std::string>()) : trim(text_form(note));
        if (t.empty()) continue;
        kept.push_back(t);
        if (kept.size() == 10) break;
    }
    merged["notes"] = kept;

    // Always written, even for an empty brief, with caps of 6, 8 and 6; these differ from the 4
    // and 6 used in the note lines.
    merged["codex_brief"] =
        Json{{"mode", mode},
             {"requested_artifacts", json_first_items(artifacts, 6)},
             {"tool_candidates", json_first_items(tools, 8)},
             {"verification_checks", json_first_items(list_field(brief, "verification_checks"), 6)}};
    return merged;
}

// Each row becomes a line such as "1. Fetch data | no new skill | download csv | verify: file
// exists". Rows are numbered by counting object rows only, and the Codex header lines come first
// when a brief is present.
std::string make_plan_text(const Json& plan_payload) {
    std::vector<std::string> lines;
    if (const Json* brief = json_get(plan_payload, "codex_brief"); brief && brief->is_object()) {
        const std::string mode = field_text(*brief, "mode");
        if (!mode.empty()) lines.push_back("Codex mode: " + mode);
        const Json artifacts = list_field(*brief, "requested_artifacts");
        if (!artifacts.empty()) lines.push_back("Requested artifacts: " + join_texts(artifacts, 4, ", "));
    }
    const Json rows = list_field(plan_payload, "plan");
    std::size_t idx = 0;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        ++idx;
        std::string title = field_text(row, "title");
        if (title.empty()) title = field_text(row, "goal");
        if (title.empty()) title = "step_" + std::to_string(idx);
        std::string line = std::to_string(idx) + ". " + title + " | " +
                           (field_true(row, "needs_skill") ? "needs skill" : "no new skill") + " | " +
                           field_text(row, "goal");
        const std::string success = field_text(row, "success_criteria");
        if (!success.empty()) line += " | verify: " + success;
        lines.push_back(std::move(line));
    }
    return join(lines, "\n");
}

// Yields {name, purpose, step_id} for each row that needs a skill the runtime cannot supply. Rows
// are skipped when they lack a skill_name, when their action normalizes to a built-in type, when a
// usable active skill exists and no update was asked, or when they reuse an active or archived
// skill.
Json skill_specs_from_plan(const Json& plan_payload) {
    Json specs = Json::array();
    for (const auto& row : list_field(plan_payload, "plan")) {
        if (!row.is_object() || !field_true(row, "needs_skill")) continue;
        const std::string name = field_text(row, "skill_name");
        if (name.empty()) continue;
        if (const Json* action = json_get(row, "action"); action && action->is_object()) {
            // The row's goal, or else its title, serves as the request text for normalizing the
            // action.
            std::string request = field_text(row, "goal");
            if (request.empty()) request = field_text(row, "title");
            const Json normalized = actions::normalize_runtime_action(*action, request);
            const std::string type = field_text(normalized, "type");
            // A built-in action does this step; no skill is needed for it.
            if (actions::is_runtime_action_type(type) && type != "skill" && type != "function" &&
                type != "lib_call")
                continue;
        }
        const bool update = row_asks_for_update(row);
        if (!update && skills::usable_active_skill_exists(name)) continue;
        const std::string reuse = to_lower(field_text(row, "reuse_existing_skill"));
        // Applies even when the row's action asks for an update, because this check comes after
        // the existing-skill check.
        if (reuse == "active" || reuse == "archived") continue;
        std::string purpose = field_text(row, "skill_purpose");
        if (purpose.empty()) purpose = field_text(row, "goal");
        Json spec{{"name", name}, {"purpose", purpose}, {"step_id", field_text(row, "id")}};
        if (update) spec["update"] = true;
        specs.push_back(std::move(spec));
    }
    return specs;
}

// `payload` becomes an object to which the task id, plan rows, plan text and created skills are
// added. Any fields already under those names are overwritten.
Json attach_agent_metadata(const Json& payload, const Json& task_record, const Json& plan_payload,
                           const Json& created_skills) {
    Json out;
    if (payload.is_object()) {
        out = payload;
    } else if (payload.is_array()) {
        // A list of actions stays executable as one batch.
        out = Json{{"type", "batch"}, {"actions", payload}};
    } else {
        // Scalars and null become a message holding safe_json_text of the payload with argument
        // 1200.
        out = Json{{"type", "message"}, {"message", safe_json_text(payload, 1200)}};
    }
    const Json rows = list_field(plan_payload, "plan");
    out["agent_task_id"] = json_str(task_record, "id");
    out["agent_plan"] = rows;
    // Built from the rows alone, so this text has no Codex mode or artifacts header lines.
    out["agent_plan_text"] = make_plan_text(Json{{"plan", rows}});
    // Anything other than an array is replaced with an empty array.
    out["agent_created_skills"] = created_skills.is_array() ? created_skills : Json::array();
    return out;
}

} // namespace dz::agent

/*
 * Runs one skill-writer model prompt per spec and turns each answer's `skills` list into created
 * skills, with one {ok, name, result} record per attempt. run_skill_writers spreads the specs over
 * at most SKILL_WRITER_WORKERS threads. The threads take indices from a shared atomic counter and
 * append to one record array under a mutex, so records come back in finishing order, not spec
 * order. create_skills_from_writer_output refuses code that security::analyze_python rejects. It
 * does not overwrite a usable active skill unless the spec asks for an update of that same skill,
 * compared by folder form.
 */
#include "agent/roles/skill_writers.hpp"

#include "agent/roles/role_prompts.hpp"
#include "agent/roles/role_runner.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "security/policy.hpp"
#include "skills/create.hpp"
#include "skills/library.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace dz::agent {

namespace {

// The folder form of a skill name, so "Lib_Weather" and "weather" name the same skill.
std::string folder_form(std::string_view name) {
    // Runs of characters outside [a-z0-9_] become one "_". Example: " Lib-Weather! " lowers and
    // trims to "lib-weather!", becomes "lib_weather_", loses the trailing "_" and stays
    // "lib_weather". "weather" gains the prefix and also ends as "lib_weather".
    static const Regex other("[^a-z0-9_]+");
    std::string t = other.replace(to_lower(trim(name)), "_");
    while (!t.empty() && t.front() == '_')
        t.erase(t.begin());
    while (!t.empty() && t.back() == '_')
        t.pop_back();
    // A name with no usable characters stays empty and gets no "lib_" prefix, so it can never
    // equal a spec's folder form.
    if (t.empty()) return t;
    return t.rfind("lib_", 0) == 0 ? t : "lib_" + t;
}

Json failed_record(const std::string& name, Json result) {
    return Json{{"ok", false}, {"name", name}, {"result", std::move(result)}};
}

// A writer whose answer is not a successful object yields exactly one failed record with an empty
// name, carrying whatever result the role run returned.
Json write_one(const Json& spec, std::string_view request, std::string_view lib_interfaces,
               std::string_view brief_mode) {
    const std::string prompt = render_prompt_template(
        SKILL_WRITER_PROMPT_TEMPLATE, {{"user_request", Json(std::string(request))},
                                       {"plan_json", Json(safe_json_text(spec, 900))},
                                       {"lib_interfaces", Json(std::string(lib_interfaces))}});
    OpResult answer =
        run_role_prompt("skill_writer", prompt, 2, role_budget_with_codex("skill_writer", brief_mode));
    if (answer.ok && answer.result.is_object()) return create_skills_from_writer_output(answer.result, spec);
    return Json::array({failed_record("", answer.result)});
}

} // namespace

Json create_skills_from_writer_output(const Json& writer_payload, const Json& spec) {
    Json records = Json::array();
    const Json* skills = json_get(writer_payload, "skills");
    if (!skills || !skills->is_array()) return records;
    const bool update = json_bool(spec, "update");
    const std::string spec_folder = folder_form(json_str(spec, "name"));
    for (const auto& skill : *skills) {
        if (!skill.is_object()) continue;
        const std::string name = json_str(skill, "name");
        const std::string code = json_str(skill, "python_code");
        // Blank code skips the policy check and still goes on to creation.
        if (!trim(code).empty()) {
            const security::Decision check = security::analyze_python(code);
            if (!check.allowed) {
                records.push_back(failed_record(name, "skill code blocked by policy: " + check.reason));
                continue;
            }
        }
        // Replacement needs all three: the spec's `update` flag, a non-empty spec name, and the
        // same folder form, so "Lib_Weather" may replace "weather".
        const bool may_replace = update && !spec_folder.empty() && folder_form(name) == spec_folder;
        if (!may_replace && skills::usable_active_skill_exists(name)) {
            records.push_back(failed_record(name, "skill already exists and is usable: " + name));
            continue;
        }
        OpResult created =
            skills::create_or_update_skill(Json{{"name", name},
                                                {"module_name", skill.value("module_name", Json())},
                                                {"python_code", code},
                                                {"readme", skill.value("readme", Json())}},
                                           "create");
        records.push_back(Json{{"ok", created.ok}, {"name", name}, {"result", created.result}});
    }
    return records;
}

Json run_skill_writers(const Json& specs, std::string_view request, std::string_view lib_interfaces,
                       std::string_view brief_mode) {
    Json records = Json::array();
    // A non-array or empty spec list returns at once without starting any thread.
    if (!specs.is_array() || specs.empty()) return records;
    std::mutex mu;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        // The post-increment on the atomic hands each index to exactly one thread. A thread stops
        // once the value it draws reaches specs.size().
        for (std::size_t i = next++; i < specs.size(); i = next++) {
            Json done;
            // The model call runs outside the lock so writers overlap. A std::exception becomes a
            // failed record, so it never leaves the thread function, where it would end the
            // process.
            try {
                done = write_one(specs[i], request, lib_interfaces, brief_mode);
            } catch (const std::exception& e) {
                done = Json::array({failed_record("", std::string(e.what()))});
            }
            // The lock guards both the shared records array and the log line.
            std::lock_guard lock(mu);
            for (auto& r : done)
                records.push_back(std::move(r));
            log_info("[AGENT_SKILL][writer_done] " + json_str(specs[i], "step_id") +
                         " records=" + std::to_string(done.size()),
                     "agent");
        }
    };
    // Never more threads than specs: one spec starts one thread, five specs start
    // SKILL_WRITER_WORKERS.
    const std::size_t count = std::min<std::size_t>(SKILL_WRITER_WORKERS, specs.size());
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < count; ++i)
        pool.emplace_back(worker);
    // Every thread must be joined before returning, because the worker captures records, mu and
    // next by reference.
    for (auto& t : pool)
        t.join();
    return records;
}

} // namespace dz::agent

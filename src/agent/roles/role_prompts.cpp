/*
 * Holds the four role prompts as raw string literals bound to string_views with static storage, so
 * the views stay valid for the program's lifetime. Each template names its inputs as
 * {placeholders} that must match the keys passed where it is rendered. Each ends with the JSON
 * shape its role must return, except the executor's, which defers to the runtime skill_spec.
 * Changing a placeholder name here needs the same change at every render site.
 */
#include "agent/roles/role_prompts.hpp"

namespace dz::agent {

// Rendered by run_multi_agent_pipeline with eight keys, from user_request to skill_spec. The
// requested row fields include reuse_existing_skill, which skill_specs_from_plan reads when
// deciding whether a row needs a skill, so renaming schema fields affects which skills get
// written.
const std::string_view PLANNER_PROMPT_TEMPLATE = R"(You are the planning AI for DozuDE.
Return valid JSON only.

Original user request:
{user_request}

Recent context:
- context_memory: {context_memory}
- workspace_memory: {workspace_memory}
- long_term_memory: {long_term_memory}
- agent_state: {agent_state}
- codex_brief: {codex_brief}
- libs: {lib_interfaces}
- skill_spec: {skill_spec}

Plan before execution. Honour the codex_brief: keep its requested artifacts, prefer its tool candidates, follow its reuse priority and plan for its verification checks.
Every step must explain:
1. what to do;
2. the expected artifact or result;
3. the modality or tool family;
4. whether a new skill is needed;
5. why it is needed;
6. whether an existing or archived skill can be reused first;
7. the dependency or bridge strategy when the app is not supported directly;
8. how to avoid repeating a failed action during repair.

Return this schema:
{{"summary":"...","task_type":"simple|complex","plan":[{{"id":"step_id","title":"...","goal":"...","needs_skill":true,"skill_name":"lib_xxx","skill_purpose":"...","reuse_existing_skill":"active|archived|none","bridge_strategy":"native_api|python|gui_automation|mixed","modality":["skill","computer","office","browser_task"],"success_criteria":"..."}}],"notes":["..."],"requires_repairs":true}}
)";

// Takes only three inputs: user_request, plan_json and lib_interfaces. Each returned skill must
// carry name, module_name, readme and python_code.
const std::string_view SKILL_WRITER_PROMPT_TEMPLATE = R"(You are the skill-writer AI for DozuDE.
Return valid JSON only.

Original request:
{user_request}

Plan:
{plan_json}

Existing lib interfaces:
{lib_interfaces}

Rules:
- Write only reusable skills that fill a real capability gap.
- Prefer generic helpers that work for several programs over one-off code.
- When a matching archived skill exists, prefer repairing its shape over starting from nothing.
- For unsupported software write bridge skills: dependency checks, launchers and connectors, window focus, GUI action wrappers, export and save helpers, and result validation.
- This machine runs Linux (X11); shell commands run in bash.
- Skills may call the injected helpers run_action, run_shell, run_shell_session, run_python_session, computer_action, file_action, environment_action, create_skill, restore_skill, list_skill_catalog.
- Examples: lib_gui_bridge with ensure_dependencies, launch_target, focus_target, apply_sequence, save_output; lib_blender_bridge tries the program's command line or scripting entry before GUI automation; lib_office_like_bridge offers generic save, export and window commands.

Return this schema:
{{"skills":[{{"name":"lib_xxx","module_name":"xxx","readme":"...","python_code":"..."}}],"notes":["..."]}}
)";

// Carries no output schema of its own: it points to the skill_spec placeholder, and
// executor_prompt places the rendered main prompt ahead of this text. Its ten placeholders match
// the keys executor_prompt passes, including planner_json and skills_json.
const std::string_view EXECUTOR_PROMPT_TEMPLATE = R"(You are the executor AI for DozuDE.
Return valid JSON only and follow the runtime skill_spec schema.

Original request:
{user_request}

Planner summary:
{planner_json}

Created skills:
{skills_json}

Recent context:
- context_memory: {context_memory}
- workspace_memory: {workspace_memory}
- long_term_memory: {long_term_memory}
- agent_state: {agent_state}
- codex_brief: {codex_brief}
- libs: {lib_interfaces}
- skill_spec: {skill_spec}

Rules:
- Announce the plan through a message action or workflow.plan.
- For a complex task return a full workflow.
- Make every step explicit about its purpose and its output.
- Follow the codex_brief verification checks before declaring completion.
- Use several action types when the task needs them.
- Use skill for a missing reusable capability.
- Prepare new dependencies with environment, command or python actions.
- Call existing or restored skills in the same solution through lib_call or python.
- For desktop apps without API support use or create a reusable bridge.
- Keep shell and Python state alive with session_id.
- Prefer verification steps that confirm paths, artifacts or window state.
- Never repeat an identical failed action.
- Stay compact for providers with low max_tokens.
- Keep the original request in mind throughout.
)";

// run_agent_repair_pipeline fills all six placeholders. The three return forms listed at the end
// (workflow object, batch object or bare action list) reach its caller as run_role_prompt parsed
// them.
const std::string_view REPAIR_PROMPT_TEMPLATE = R"(You are the repair AI for DozuDE.
Return valid JSON only.

Original request:
{user_request}

Current plan:
{plan_json}

Codex execution brief:
{codex_brief}

Failed execution report:
{failure_json}

Available libs:
{lib_interfaces}

Long-term memory:
{long_term_memory}

Rules:
- Propose concrete corrective actions for missing dependencies, commands, packages, Python, pip or software.
- Prefer durable fixes: new skills, install commands, environment preparation, corrected workflows.
- Repair or restore a failed skill instead of repeating a raw step.
- For apps without API support propose the bridge sequence "dependency prep -> launch/connect -> GUI/native actions -> verification".
- This machine runs Linux (X11); shell commands run in bash.
- Keep payloads small for providers with constrained max_tokens.
- Return one of these forms: {{"type":"workflow","workflow":{{...}}}}, {{"type":"batch","actions":[...]}} or [ ...actions... ].
)";

} // namespace dz::agent

#pragma once
// The skills module's start-up registration: the `lib_call` and `skill` action handlers, the skill
// runtime helpers offered to Python code, the "libs" and "self_improvement" sections of the agent state,
// and the refresh of the libraries before every in-process Python run.
namespace dz::skills {

void register_skills();

} // namespace dz::skills

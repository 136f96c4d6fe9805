#pragma once
// `browser_task`: a list of steps run in order against one web session (shared cookies and headers), with
// a headless Chromium page for the interactive steps and a model-driven agent for free-text steps.
#include "core/json.hpp"
#include "webtools/services.hpp"

#include <string>

namespace dz::webtools {

// `run_structured_task`: the task result record {ok, plan, executed_steps, steps, state[, error]}.
// Paths in the steps are taken as they are (the runtime resolved them).
Json run_structured_task(const Json& task, const WebtoolsServices& services);

// `run_task`: a record for an object task; for a text task the answer of the free-text fallback (the
// address or search it opened); "empty browser task" for an empty one. `services` reach the model of the
// free-text steps.
Json run_task(const Json& task, const WebtoolsServices& services);

// The free-text fallback: opens a URL, a named host or a web search in the default browser and says which.
std::string open_best_guess(const std::string& text);

} // namespace dz::webtools

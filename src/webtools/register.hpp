#pragma once
// The web tools' actions: `download`, `image_search`, `image_generate`, `browser_task`, and the free-text
// `browser` / `interpreter` tasks. The runtimes resolve every path through the writable-path rule first.
#include "core/json.hpp"
#include "webtools/services.hpp"

namespace dz::webtools {

OpResult execute_download_runtime(const Json& payload);
OpResult execute_image_search_runtime(const Json& payload);
OpResult execute_image_generate_runtime(const Json& payload, const WebtoolsServices& services);
OpResult execute_browser_task_runtime(const Json& browser_action, const WebtoolsServices& services);

// Installs the action handlers, which hold `services` (the chat providers, see services.hpp).
void register_webtools(WebtoolsServices services);

} // namespace dz::webtools

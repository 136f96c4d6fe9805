#pragma once
// The `office` action: Word documents, Excel workbooks and PowerPoint presentations. Paths go through the
// writable-path rule; Word documents are written with python-docx, workbooks, presentations and PDF export
// go through the office suite (see office_child.hpp), and presentations fall back to the presentation
// writer when the suite is missing or fails while building.
#include "core/json.hpp"

namespace dz::office {

// Resolves the paths of `office_action` (a refused path fails with the rule's text) and runs it. With
// `details`, a text result becomes the record {app, operation, path, output_path, pdf_path, message, ok}.
OpResult execute_office_runtime(const Json& office_action, bool details = false);

// Picks the application and runs the operation on an already resolved payload.
OpResult execute_office_action(const Json& payload);

// Whether the office suite can be driven: its program is installed (python3-uno is checked when the
// driver starts and reported the same way).
bool office_automation_available();

// Registers the `office` action handler (the skill runtime's `office_action` runs it).
void register_office();

} // namespace dz::office

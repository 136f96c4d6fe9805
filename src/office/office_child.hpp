#pragma once
// The child processes behind office documents: the Python programs (python-docx, the UNO driver) and the
// headless office suite, started once per operation with a temporary profile of its own and ended with its
// whole process group afterwards or on a time-out, so a crash or hang of the suite never reaches the agent.
#include "core/json.hpp"

#include <string>
#include <string_view>

namespace dz::office {

// Time limits of one document operation (seconds). The suite's first start with a fresh profile is the
// slow part of an automation operation.
inline constexpr double WORD_SCRIPT_TIMEOUT_SEC = 120;
inline constexpr double SUITE_OPERATION_TIMEOUT_SEC = 240;

// The answer line of a script.
struct ScriptAnswer {
    bool ok = false;
    Json result;                   // the operation's text or record, or the failure text
    Json warnings = Json::array(); // e.g. skipped pictures
    std::string missing;           // a Python module the machine lacks ("python3-docx", "python3-uno")
};

// Runs python3 (the platform's "python3" program) with `script`, the request as JSON on stdin, and reads
// the last line of its output as the answer. A time-out, a crash or an unreadable answer is a failure.
ScriptAnswer run_office_script(std::string_view script, const Json& request, double timeout_sec);

// The office suite's program: the platform's "soffice" program (a test or packager may point it
// elsewhere); empty when it is not installed.
std::string office_suite_program();

// Starts the suite, runs the UNO driver with `request` (its "pipe" is filled in here) and ends the suite
// and removes its profile, whatever happened. The request's "app" picks the driver: "excel", "word" (PDF
// export), "powerpoint", or "probe" (connect and stop: the suite's own start-up cost).
ScriptAnswer run_suite_operation(Json request, double timeout_sec = SUITE_OPERATION_TIMEOUT_SEC);

} // namespace dz::office

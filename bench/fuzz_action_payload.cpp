// libFuzzer target: arbitrary text through the tolerant parser, the payload reading, type detection and
// the public summary. None of them may crash, hang or recurse without bound.
#include "actions/dispatch/dispatcher.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dz::set_console_echo(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)dz::actions::extract_json_fragment(text);
    (void)dz::actions::parse_json_response(dz::Json(text), dz::Json()); // raw bytes, possibly not UTF-8
    dz::Json parsed = dz::actions::parse_json_response(dz::Json(dz::sanitize_utf8(text)), dz::Json());
    dz::Json actions = dz::actions::extract_actions_payload(parsed);
    for (const auto& action : actions) {
        (void)dz::actions::infer_action_type(action);
        (void)dz::actions::public_action_summary(action);
    }
    // The raw bytes as a text payload too (a message action).
    (void)dz::actions::extract_actions_payload(dz::Json(dz::sanitize_utf8(text)));
    return 0;
}

/*
 * Without the writer, presentation_writer_available is false and every write_presentation call
 * fails with the reason "presentation writer is not available".
 */
#include "office/presentation_writer.hpp"

namespace dz::office {

bool presentation_writer_available() {
    return false;
}

OpResult write_presentation(const Json&) {
    return OpResult::failure("presentation writer is not available");
}

} // namespace dz::office

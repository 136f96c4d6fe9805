#pragma once

namespace dz::pipeline {

// Installs the conversation pipeline as the conversation runner (recovery supervisor, channels).
void register_pipeline();

} // namespace dz::pipeline

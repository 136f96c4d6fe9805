#pragma once
namespace dz::app {

// The skills module and what the layers above ask of it: the skill writer, the prompt texts, the
// command line's skill modes, and the loading of the libraries at start.
void wire_skills();

} // namespace dz::app

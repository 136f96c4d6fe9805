#pragma once
// Opening a file, folder or URL with the desktop's default handler (xdg-open).
#include "platform/launcher.hpp"

#include <string>

namespace dz::platform {

// The opener program; empty restores the default "xdg-open" (searched on PATH). Tests and packaged
// installs point it elsewhere.
void set_opener_program(std::string program);
std::string opener_program();

// Hands `target` to the opener as its single argument and does not wait for the handler.
LaunchResult open_with_default(const std::string& target);

} // namespace dz::platform

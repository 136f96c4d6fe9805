#pragma once
// The background start-up sequence (`start_modules`) and the agent mode without windows.
#include <functional>
#include <string>

namespace dz::app {

// Steps of the start-up sequence after the built-in ones, in the order added (skill loading, recovery
// supervisor, speech worker, watchers, loops ...). The first step that throws ends the sequence.
void add_startup_step(const std::string& name, std::function<void()> step);
void start_modules();
// Workers that run for the life of the agent (not in command-line mode), started in the order added just
// before the web console opens, so that what they log at their start precedes the console's first answer.
void add_agent_worker(const std::string& name, std::function<void()> start);
// Runs `start_modules` once on the thread "vivi-runtime-startup"; a second call while it runs does nothing.
void start_modules_async();

// True when the agent must run without windows: --headless given, or no display.
bool headless_requested(int argc, const char* const* argv);
// The agent without windows: web console, start-up sequence and loops, until a shutdown request,
// SIGINT or SIGTERM. Answers the exit code.
int run_headless_agent();

} // namespace dz::app

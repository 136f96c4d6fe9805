#pragma once
// Skill code runs on worker threads with a time limit, so that a skill that hangs costs its caller a
// failed result, not the caller itself. The worker carries the caller's call context: how deeply skill
// calls nest, and whether the call started inside the loading of a skill module (where the library
// lock is held by the refresh that waits for it).
#include <functional>
#include <string>

namespace dz::skills {

struct CallContext {
    int depth = 0;        // skill calls and loads under way on this chain
    bool in_load = false; // the chain began inside the loading of a skill module
};

inline constexpr int LIB_CALL_MAX_DEPTH = 16;

// The context of the calling thread (all zero outside skill code).
CallContext current_call_context();

// Runs `work` on a worker thread whose context is the caller's with one more level (and `in_load` set
// when asked), waiting at most `timeout_sec`. Answers true when the work finished; an exception it threw
// (TaskCancelledError included) is rethrown here. When the time runs out, the Python code on the worker
// is interrupted, the worker is left to end on its own (it is never reused) and false is answered.
bool run_bounded(const std::function<void()>& work, double timeout_sec, bool in_load = false);

// Workers waiting for work, and workers still busy with a call their caller gave up on (tests).
struct RunnerCounts {
    int idle = 0;
    int abandoned = 0;
};
RunnerCounts runner_counts();

} // namespace dz::skills

#pragma once
// Writes of state files held back until the end of a request stage. While a DeferredStateWrites lives on
// a thread, the stores that take part (the context store, the task store) keep that thread's changes in
// memory, show them to that thread's reads, and write each file once at the next flush. The flush comes
// at every point where the request waits on something outside (a model call, an action that runs code,
// the desktop worker) and when the outermost scope ends, so a killed process loses at most the changes of
// the stage it was in, which only computed.
namespace dz {

class DeferredStateWrites {
  public:
    DeferredStateWrites();
    ~DeferredStateWrites(); // the outermost one flushes
    DeferredStateWrites(const DeferredStateWrites&) = delete;
    DeferredStateWrites& operator=(const DeferredStateWrites&) = delete;
};

// Whether this thread defers its state writes.
bool state_writes_deferred();

// Writes what this thread holds back; deferring goes on. Does nothing when there is nothing.
void flush_deferred_state_writes();

// A store's writer of what the calling thread holds back; registered once per store, by its first change
// held back.
void register_deferred_state_writer(void (*flush)());

} // namespace dz

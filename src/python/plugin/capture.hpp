#pragma once
// Capture of what Python code prints while it runs on the current thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace dz::python {

class PrintCapture {
  public:
    explicit PrintCapture(std::size_t limit) : limit_(limit) {}
    void append(std::string_view text); // bounded: the rest is dropped and marked
    const std::string& text() const { return text_; }
    bool truncated() const { return truncated_; }

  private:
    std::size_t limit_;
    std::string text_;
    bool truncated_ = false;
};

// While alive, sys.stdout and sys.stderr writes of this thread go into `capture`.
class PrintCaptureScope {
  public:
    explicit PrintCaptureScope(PrintCapture& capture);
    ~PrintCaptureScope();
    PrintCaptureScope(const PrintCaptureScope&) = delete;
    PrintCaptureScope& operator=(const PrintCaptureScope&) = delete;

  private:
    PrintCapture* previous_;
};

} // namespace dz::python

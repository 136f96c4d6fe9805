#pragma once
// One headless Chromium page of a browser task, driven over WebDriver through chromedriver: the driver
// runs in its own process group with a temporary browser profile, and closing (or destroying) the page
// ends the group and removes the profile. WebDriver is plain HTTP with JSON, which the project's HTTP
// client already speaks; the DevTools protocol would need a WebSocket client of its own.
#include "core/json.hpp"
#include "platform/process.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace dz::webtools {

// Whether chromedriver and Chromium are both installed (per the settings' program names).
bool headless_browser_available();

class HeadlessBrowser {
  public:
    HeadlessBrowser() = default;
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // Starts the driver and opens a page; false with `error` when that fails.
    bool start(bool headless, std::string& error);
    bool is_open() const { return !session_.empty(); }
    void close();

    // Each answers "" on success, else the error text.
    std::string go(const std::string& url, double timeout_sec);
    std::string click(const std::string& selector, double timeout_sec);
    std::string fill(const std::string& selector, const std::string& text, double timeout_sec);
    std::string press(const std::string& selector, const std::string& key, double timeout_sec);
    std::string wait_for(const std::string& selector, double timeout_sec);
    std::string screenshot(const std::filesystem::path& path, bool full_page);
    // The visible text of the first element matching `selector`.
    std::string element_text(const std::string& selector, std::string& text);

    std::string current_url();
    std::string title();
    std::string page_source();

  private:
    struct Reply {
        bool ok = false;
        Json value;
        std::string error;
    };
    Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
               double timeout_sec = 30.0);
    // The WebDriver element id of the first match, waiting up to `timeout_sec` for it.
    std::string find(const std::string& selector, double timeout_sec, std::string& error);

    platform::Child driver_;
    std::string endpoint_; // http://127.0.0.1:{port}
    std::string session_;
    std::filesystem::path profile_;
};

} // namespace dz::webtools

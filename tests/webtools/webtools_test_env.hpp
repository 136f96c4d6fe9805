#pragma once
// Shared set-up of the web-tool tests: a private runtime, the loopback web site standing in for every
// remote service, no chat provider, an opener that records instead of opening, and no headless browser
// unless a test asks for one.
#include "core/paths.hpp"
#include "platform/opener.hpp"
#include "support/provider_env.hpp"
#include "support/temp_runtime.hpp"
#include "support/web_site.hpp"
#include "webtools/services.hpp"
#include "webtools/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace dz::webtools::test {

namespace fs = std::filesystem;

class WebToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dz::testing::isolate_providers();
        rt = std::make_unique<dz::testing::TempRuntime>();
        WebtoolsSettings s;
        s.web_search_base = site.url();
        s.ddg_images_base = site.url();
        s.bing_images_base = site.url();
        s.images_api_base = site.url("/v1");
        s.public_images_base = site.url();
        s.public_search_base = site.url();
        s.chromedriver_program = "/nonexistent/chromedriver";
        set_webtools_settings(s);
        opened_log = rt->root / "opened.txt";
        fs::path opener = rt->write(rt->root / "opener.sh",
                                    "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_log.string() + "'\n");
        ::chmod(opener.c_str(), 0755);
        platform::set_opener_program(opener.string());
    }
    void TearDown() override {
        platform::set_opener_program("");
        set_webtools_settings(WebtoolsSettings{});
        rt.reset();
    }

    void with_settings(const std::function<void(WebtoolsSettings&)>& change) {
        WebtoolsSettings s = webtools_settings();
        change(s);
        set_webtools_settings(s);
    }

    // What the opener was handed, once `lines` lines arrived (it runs detached) or after 10 s.
    std::string opened(std::size_t lines = 0) const {
        for (int i = 0; i < 1000; ++i) {
            std::string text = fs::exists(opened_log) ? dz::testing::read_file(opened_log) : "";
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fs::exists(opened_log) ? dz::testing::read_file(opened_log) : "";
    }

    // Files in a folder, names only, sorted.
    static std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    dz::testing::WebSite site;
    WebtoolsServices
        services; // what the runs are handed: no model, no image credentials unless a test sets them
    std::unique_ptr<dz::testing::TempRuntime> rt;
    fs::path opened_log;
};

} // namespace dz::webtools::test

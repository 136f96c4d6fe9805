// Cost of answering the dashboard page (placeholders filled, policy header) and of the QR code of the
// public address, in process.
#include "support/temp_runtime.hpp"
#include "web/dashboard_page.hpp"
#include "web/http_server.hpp"
#include "web/qr_code.hpp"
#include "web/web_control.hpp"

#include <benchmark/benchmark.h>

namespace {

void BM_DashboardPage(benchmark::State& state) {
    dz::testing::TempRuntime rt;
    dz::web::ensure_web_files();
    dz::web::HttpRequest req;
    req.view.peer = "127.0.0.1";
    req.view.query.emplace("tab", "logsPane");
    for (auto _ : state) {
        benchmark::DoNotOptimize(dz::web::render_dashboard_page(req));
        benchmark::DoNotOptimize(dz::web::dashboard_content_security_policy());
    }
    state.counters["page_bytes"] = static_cast<double>(dz::web::render_dashboard_page(req).size());
}
BENCHMARK(BM_DashboardPage)->Unit(benchmark::kMicrosecond);

void BM_QrOfPublicAddress(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(dz::web::make_qr_base64("https://a1b2c3d4e5f6.lhr.life"));
}
BENCHMARK(BM_QrOfPublicAddress)->Unit(benchmark::kMicrosecond);

} // namespace

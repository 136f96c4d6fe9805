// The QR code of the console's address, decoded back by a real reader (zbarimg).
#include "core/crypto.hpp"
#include "platform/process.hpp"
#include "support/temp_runtime.hpp"
#include "web/qr_code.hpp"

#include <gtest/gtest.h>

using dz::testing::TempRuntime;

namespace {

// Writes the PNG to file, then runs zbarimg with --raw so that only the decoded payload is
// printed. Trailing newlines and carriage returns are stripped so that the result can equal the
// encoded text. If zbarimg cannot start, the test fails with the package hint and compares
// whatever output came back.
std::string decode_png(const std::string& png, const std::filesystem::path& file) {
    dz::testing::write_file(file, png);
    dz::platform::RunOptions run;
    run.argv = {dz::platform::program_path("zbarimg"), "--quiet", "--raw", file.string()};
    run.timeout_sec = 30;
    auto r = dz::platform::run_process(run);
    EXPECT_TRUE(r.started) << "zbarimg (package zbar-tools) is needed: " << r.error;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(QrCode, DecodesBackToTheAddress) {
    TempRuntime rt;
    // 300 'q' characters make the last address long enough to need a larger QR version than the
    // short ones.
    const std::string long_query(300, 'q');
    const std::string texts[] = {
        "http://127.0.0.1:5050", "https://a1b2c3d4e5f6.lhr.life",
        "https://ab12-203-0-113-5.ngrok-free.app/?tab=chatPane#chatPane",
        "https://x.lhr.life/?q=" + long_query, // a larger code version
    };
    int n = 0;
    for (const auto& text : texts) {
        std::string png, error;
        ASSERT_TRUE(dz::web::make_qr_png(text, png, error)) << error;
        ASSERT_GT(png.size(), 8u);
        // A PNG starts with one byte followed by "PNG"; the size check above keeps substr(1, 3) in
        // range.
        EXPECT_EQ(png.substr(1, 3), "PNG");
        EXPECT_EQ(decode_png(png, rt.root / ("qr" + std::to_string(n++) + ".png")), text);
        // The status carries the same image as base64.
        EXPECT_EQ(dz::web::make_qr_base64(text), dz::base64_encode(png));
    }
    // An empty text yields an empty base64 string rather than a code.
    EXPECT_EQ(dz::web::make_qr_base64(""), "");
}

} // namespace

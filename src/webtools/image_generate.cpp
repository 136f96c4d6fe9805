/*
 * Produces an image file for a prompt by trying up to three sources in turn: an images API when an
 * api_key is given, then a public text-to-image endpoint unless allow_public_fallback is turned
 * off, then a placeholder PNG drawn locally. Each source writes to a ".part" file beside the
 * target, and only a file that file_is_image accepts (or the drawn placeholder) is renamed into
 * place. Errors from every failed source go into one array, which is reported only with the
 * placeholder result or with the final failure.
 */
#include "core/text.hpp"
#include "platform/opener.hpp"
#include "webtools/downloads.hpp"
#include "webtools/html.hpp"
#include "webtools/images.hpp"
#include "webtools/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace dz::webtools {

namespace fs = std::filesystem;

namespace {

// Returns the first key holding non-blank text, trimmed; non-string values count by their text
// form, so a numeric value still reads as text.
std::string text_field(const Json& p, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const Json* v = json_get(p, k);
        if (!v || v->is_null()) continue;
        std::string t = trim(v->is_string() ? v->get<std::string>() : text_form(*v));
        if (!t.empty()) return t;
    }
    return "";
}

// Accepts a JSON number or a string that std::stod can parse; stod reads a leading number, so
// "512px" gives 512, while "px" throws and falls through to nullopt.
std::optional<double> number_field(const Json& p, const char* key) {
    const Json* v = json_get(p, key);
    if (v && v->is_number()) return v->get<double>();
    if (v && v->is_string()) {
        try {
            return std::stod(v->get<std::string>());
        } catch (...) {
        }
    }
    return std::nullopt;
}

// Keeps a side within 256..2048 pixels and truncates it: 100 becomes 256, 5000 becomes 2048, and
// 800.7 becomes 800.
int clamp_side(double v) {
    return static_cast<int>(std::clamp(v, 256.0, 2048.0));
}

// Writes `bytes` beside `target`, keeps them only when they are a picture, and moves them into place.
bool place_image_bytes(const std::string& bytes, const fs::path& target) {
    // The bytes go to target plus ".part" first, so in this function the final name is reached
    // only through the rename below.
    fs::path tmp = target;
    tmp += ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // The stream state is checked after the write, and the stream closes at the end of this
        // block, before file_is_image reads the file back.
        if (!out) return false;
    }
    std::error_code ec;
    if (!file_is_image(tmp)) {
        fs::remove(tmp, ec);
        return false;
    }
    fs::rename(tmp, target, ec);
    if (ec) fs::remove(tmp, ec);
    return !ec;
}

struct Attempt {
    bool ok = false;
    std::string method;
};

// Sends one JSON generation request to base_url, or the configured images base, with trailing
// slashes dropped and /images/generations appended; the api_key goes in a bearer header. It reads
// data[0]: inline base64 is decoded and placed first, and if that is absent or fails, a url field
// is downloaded to the target instead. Each failure appends one message to errors and returns ok
// false.
Attempt images_api(const Json& p, const std::string& prompt, const std::string& size, const fs::path& target,
                   double timeout, Json& errors) {
    std::string base = text_field(p, {"base_url"});
    if (base.empty()) base = webtools_settings().images_api_base;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    Json body{{"model", text_field(p, {"model"}).empty() ? "gpt-image-1" : text_field(p, {"model"})},
              {"prompt", prompt},
              {"size", size},
              {"n", 1},
              {"quality", text_field(p, {"quality"}).empty() ? "auto" : text_field(p, {"quality"})},
              {"background", text_field(p, {"background"}).empty() ? "auto" : text_field(p, {"background"})},
              {"response_format", "b64_json"}};
    WebSession web;
    FetchResult r = web.request("POST", base + "/images/generations",
                                {{"Authorization", "Bearer " + text_field(p, {"api_key"})}}, body.dump(),
                                "application/json", timeout, false);
    // A status of 400 or more is reported with up to 180 characters of the body; any other failure
    // is reported with the transport error text.
    if (!r.ok && r.status >= 400) {
        errors.push_back(fmt::format("image api http {}: {}", r.status, short_text(r.body, 180)));
        return {};
    }
    if (!r.ok) {
        errors.push_back("image api error: " + r.error);
        return {};
    }
    auto doc = parse_json(r.body);
    const Json* first = nullptr;
    if (doc && doc->is_object() && (*doc)["data"].is_array() && !(*doc)["data"].empty())
        first = &(*doc)["data"][0];
    if (first && first->is_object()) {
        std::string b64 = json_str(*first, "b64_json");
        if (!b64.empty()) {
            auto bytes = base64_decode(b64);
            // A bad base64 string or a non-image result does not end the attempt, because the url
            // branch below still runs.
            if (bytes && place_image_bytes(*bytes, target)) return {true, "openai_images_b64"};
        }
        std::string url = json_str(*first, "url");
        if (!url.empty()) {
            // The download timeout is fixed at 120 seconds rather than taken from the caller, and
            // overwrite is set because the target is the chosen output path.
            OpResult d = download_files(Json{{"url", url},
                                             {"path", target.string()},
                                             {"timeout", 120},
                                             {"expect", "image"},
                                             {"overwrite", true}},
                                        &web);
            if (d.ok) return {true, "openai_images_url"};
        }
    }
    errors.push_back("image API returned no image payload");
    return {};
}

Attempt public_fallback(const Json& p, const std::string& prompt, int w, int h, const fs::path& target,
                        double timeout, Json& errors) {
    long seed = 0;
    // A given seed is truncated to a whole number. Without one, a random seed in 1..9999999 is
    // drawn, so repeated calls can differ.
    if (auto s = number_field(p, "seed"))
        seed = static_cast<long>(*s);
    else {
        std::mt19937 rng(std::random_device{}());
        seed = std::uniform_int_distribution<long>(1, 9999999)(rng);
    }
    std::string model = text_field(p, {"fallback_model"});
    std::string url = fmt::format("{}/prompt/{}?width={}&height={}&seed={}&nologo=true&model={}",
                                  webtools_settings().public_images_base, http::url_encode(prompt), w, h,
                                  seed, http::url_encode(model.empty() ? "flux" : model));
    WebSession web;
    FetchResult r = web.request("GET", url, {}, "", "", timeout, false);
    if (!r.ok) {
        errors.push_back("public fallback error: " + r.error);
        return {};
    }
    if (!place_image_bytes(r.body, target)) {
        errors.push_back("public fallback returned invalid image");
        return {};
    }
    return {true, "pollinations"};
}

} // namespace

// Each symbol adds 6 bits to buffer, and whenever 8 or more are pending the oldest pending byte is
// emitted. Four symbols (24 bits) yield 3 bytes; three symbols (18 bits) yield 2 bytes, and the 2
// leftover bits are dropped. Old bits that shift out of the unsigned buffer do not matter, because
// only the low byte after the shift is kept.
std::optional<std::string> base64_decode(std::string_view text) {
    // Built once: every byte outside the 64-symbol alphabet maps to -1.
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : text) {
        if (std::isspace(c)) continue;
        // The first padding sign ends decoding, and anything after it is ignored.
        if (c == '=') break;
        int v = table[c];
        if (v < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// For example, "Hello, World!" lower-cases to "hello, world!"; the ", " and "!" runs each become
// one "_", giving "hello_world_", and stripping the outer "_" leaves "hello_world". Each non-ASCII
// byte also counts as a character that is not kept.
std::string generated_image_stem(const std::string& prompt) {
    std::string lower = to_lower(prompt);
    std::string out;
    bool run = false;
    for (unsigned char c : lower) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c));
            run = false;
        } else if (!run) {
            out.push_back('_');
            run = true;
        }
    }
    auto b = out.find_first_not_of('_');
    if (b == std::string::npos) return "generated_image";
    out = out.substr(b, out.find_last_not_of('_') - b + 1);
    // The cut comes after stripping, so a 48-character result can still end in "_".
    out = out.substr(0, 48);
    return out.empty() ? "generated_image" : out;
}

// Inputs are read in this order of precedence. The prompt comes from prompt, text or query. A size
// that parses, such as "800x600", overrides width and height, which each default to 1024. An
// explicit path overrides folder, which defaults to outputs, with the prompt-derived stem and
// ".png".
OpResult generate_image_file(const Json& p) {
    std::string prompt = text_field(p, {"prompt", "text", "query"});
    if (prompt.empty()) return OpResult::failure("prompt required");
    int w = clamp_side(number_field(p, "width").value_or(1024));
    int h = clamp_side(number_field(p, "height").value_or(1024));
    std::string size_text = text_field(p, {"size"});
    // A malformed size such as "800x" makes stoi throw, which leaves the width and height values
    // as they were.
    if (auto x = size_text.find_first_of("xX"); x != std::string::npos) {
        try {
            int sw = std::stoi(size_text.substr(0, x));
            int sh = std::stoi(size_text.substr(x + 1));
            w = clamp_side(sw);
            h = clamp_side(sh);
        } catch (...) {
        }
    }
    fs::path target;
    std::string path_text = text_field(p, {"path"});
    if (!path_text.empty()) {
        target = path_text;
    } else {
        std::string folder = text_field(p, {"folder"});
        target = fs::path(folder.empty() ? "outputs" : folder) / (generated_image_stem(prompt) + ".png");
    }
    std::error_code ec;
    // Parent folders are created before any source writes its .part file.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    target = fs::absolute(target).lexically_normal();
    // The timeout is in seconds, defaults to 180 and is kept within 30..300; both network sources
    // use it.
    const double timeout = std::clamp(number_field(p, "timeout").value_or(180), 30.0, 300.0);
    const std::string size = fmt::format("{}x{}", w, h);
    Json errors = Json::array();
    // finish reads target and errors by reference, so it reports them as they stand when a source
    // succeeds. Errors are attached only to the placeholder result.
    auto finish = [&](const std::string& provider, const std::string& model, const std::string& method) {
        Json out{{"path", target.string()}, {"provider", provider}, {"model", model},
                 {"method", method},        {"prompt", prompt},     {"verified", true}};
        if (provider == "local-fallback") out["errors"] = errors;
        if (json_bool(p, "open_after")) platform::open_with_default(target.string());
        return OpResult::success(out);
    };
    if (!text_field(p, {"api_key"}).empty()) {
        Attempt a = images_api(p, prompt, size, target, timeout, errors);
        if (a.ok) {
            std::string provider = text_field(p, {"provider"});
            std::string model = text_field(p, {"model"});
            return finish(provider.empty() ? "openai-compatible" : provider,
                          model.empty() ? "gpt-image-1" : model, a.method);
        }
    }
    // The public fallback runs when the key is absent or json_bool reads it as true.
    if (!p.contains("allow_public_fallback") || json_bool(p, "allow_public_fallback", true)) {
        Attempt a = public_fallback(p, prompt, w, h, target, timeout, errors);
        std::string model = text_field(p, {"fallback_model"});
        if (a.ok) return finish("public-fallback", model.empty() ? "flux" : model, a.method);
    }
    // As the last resort, the placeholder is drawn into the .part file and renamed, so this step
    // needs no network. Its own error, or the rename error, is added to errors before the failure
    // is returned.
    std::string error;
    fs::path tmp = target;
    tmp += ".part";
    if (write_placeholder_png(tmp, w, h, prompt, error)) {
        fs::rename(tmp, target, ec);
        if (!ec) return finish("local-fallback", "placeholder", "placeholder");
        error = "cannot write " + target.string() + ": " + ec.message();
    }
    fs::remove(tmp, ec);
    errors.push_back(error);
    return OpResult::failure(Json{{"path", target.string()}, {"prompt", prompt}, {"errors", errors}});
}

} // namespace dz::webtools

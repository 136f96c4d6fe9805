/*
 * Classifies AI error texts by case-insensitive substring matching. One set of phrases sends a
 * call on to the next candidate, another marks rate limits, and a third marks over-long prompts.
 * friendly_ai_error_message turns a text into one user sentence by checking credit, rate-limit,
 * key and model phrases in that order. A process-wide flag set through set_settings_window_present
 * decides whether those sentences point to Advanced Settings or to the key file.
 * extract_result_error_text pulls the error out of a failed result object, and compact_prompt_text
 * shrinks a prompt so it can be retried after a context-length error.
 */
#include "providers/error_rules.hpp"

#include "core/text.hpp"
#include "providers/provider_config.hpp"
#include "providers/shorten.hpp"

#include <atomic>
#include <initializer_list>

namespace dz::providers {

namespace {

// Only the text is lowercased, not the needles, so every needle must already be lowercase or it
// can never match.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    const std::string lower = to_lower(text);
    for (auto n : needles)
        if (lower.find(n) != std::string::npos) return true;
    return false;
}

// Both tests must hold: "Model not found" or "invalid model" match, while "not found" alone or
// "model overloaded" do not.
bool names_unusable_model(std::string_view text) {
    return contains_any(text, {"model"}) && contains_any(text, {"missing", "not found", "invalid"});
}

// Read and written without a lock; the atomic keeps a concurrent store and load well defined. It
// starts false, so the messages name the key file until something sets it.
std::atomic<bool> g_settings_window{false};

} // namespace

void set_settings_window_present(bool present) {
    g_settings_window.store(present);
}

// Credit, rate-limit, transient network and authentication phrases all qualify. Context-length
// phrases are not in this list, so those errors do not move on to the next provider through this
// test.
bool should_try_provider_fallback(std::string_view error) {
    return contains_any(error,
                        {"http 402", "insufficient", "requires more credits", "rate_limit", "rate limit",
                         "too many requests", "http 429", "temporarily unavailable", "service unavailable",
                         "timeout", "connection reset", "connection refused", "max retries exceeded",
                         "overloaded", "http 401", "unauthorized", "invalid api key", "invalid_api_key"});
}

// Overlaps the fallback list and also counts "status 429". Credit exhaustion (402, "insufficient")
// is grouped with rate limiting here.
bool is_rate_limited_error(std::string_view error) {
    return contains_any(error, {"rate_limit", "rate limit", "too many requests", "http 429", "http 402",
                                "requires more credits", "insufficient", "status 429"});
}

// "input token" is broad: any error text that mentions input tokens counts as an over-long prompt.
bool should_retry_with_compact_prompt(std::string_view error) {
    return contains_any(error,
                        {"prompt tokens limit exceeded", "context length", "maximum context length",
                         "input is too long", "request too large", "prompt is too long", "input token"});
}

// The first matching check wins. Credit comes before rate limiting because a 402 text matches
// both. Key errors come before the model check, so "invalid api key" never reads as an unusable
// model.
std::string friendly_ai_error_message(std::string_view error) {
    const std::string file = apikey_file_path().string();
    const bool window = g_settings_window.load();
    // A blank or whitespace-only error gets a generic sentence without the file path.
    if (trim(error).empty())
        return "AI service is temporarily unavailable. DozuDE kept the context and stopped this round "
               "safely.";
    if (contains_any(error, {"http 402", "requires more credits", "insufficient"}))
        return window ? "The current AI provider is out of credits. Check billing and key slots in Advanced "
                        "Settings. API key file: " +
                            file
                      : "The current AI provider is out of credits. Check billing, or edit the key slots "
                        "(or the active provider) in " +
                            file + " and run the request again.";
    if (is_rate_limited_error(error))
        return "The AI service is rate-limited or busy. Retry shortly or switch provider/model. API key "
               "file: " +
               file;
    // This branch matches bare "401" and "api key", which is wider than the fallback list: any
    // error that merely mentions an API key lands here.
    if (contains_any(error, {"401", "invalid api key", "unauthorized", "api key"}))
        return window ? "The current API key is missing or invalid. Check provider/model/key slots in "
                        "Advanced Settings. API key file: " +
                            file
                      : "The current API key is missing or invalid. Edit the active provider, its model and "
                        "its key slots in " +
                            file + " and run the request again.";
    if (names_unusable_model(error))
        return window ? "The selected model is unavailable. Change the model in Advanced Settings and retry."
                      : "The selected model is unavailable. Change the model in " + file + " and retry.";
    // Anything unrecognised ends here, with the raw error appended and cut to 220 by shorten.
    return "AI service could not finish this request. DozuDE kept the context and stopped safely. Reason: " +
           shorten(std::string(error), 220);
}

std::string extract_result_error_text(const Json& result) {
    if (!result.is_object()) return "";
    const Json* ok = json_get(result, "ok");
    // A missing ok counts as true. A boolean is read for its value, null counts as false, and any
    // other value counts as true. So ok "no" or 0 still reads as success unless type is "error".
    const bool ok_true = !ok || (ok->is_boolean() ? ok->get<bool>() : !ok->is_null());
    const std::string type = to_lower(trim(json_str(result, "type")));
    if (ok_true && type != "error") return "";
    // The first field that is present, not null and not blank after text_form wins, in this order.
    // A failed result with none of these fields yields "".
    for (const char* field : {"message", "error", "detail", "result"}) {
        const Json* v = json_get(result, field);
        if (!v || v->is_null()) continue;
        std::string text = trim(text_form(*v));
        if (!text.empty()) return text;
    }
    return "";
}

std::string compact_prompt_text(std::string_view prompt, std::size_t line_limit, std::size_t total_limit) {
    const std::string text = trim(prompt);
    if (text.empty()) return "";
    std::vector<std::string> lines;
    // Each line longer than line_limit code points is shortened. In a "label: value" line only the
    // part after the first ": " is shortened, so the label survives and the line may exceed
    // line_limit by the label's length.
    for (auto& line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (cp_len(line) <= line_limit) {
            lines.push_back(line);
            continue;
        }
        auto sep = line.find(": ");
        if (sep != std::string::npos) {
            lines.push_back(line.substr(0, sep + 2) +
                            shorten(std::string_view(line).substr(sep + 2), line_limit));
        } else {
            lines.push_back(shorten(std::string_view(line), line_limit));
        }
    }
    std::string joined = join(lines, "\n");
    // The middle is dropped only when the shortened lines together still exceed total_limit.
    if (cp_len(joined) <= total_limit) return joined;
    // With the default 3200, head is 2304 and tail is 704 code points. The leftover 6% covers the
    // marker, so the result (about 3034 code points) stays under the limit.
    const auto head = static_cast<std::size_t>(static_cast<double>(total_limit) * 0.72);
    const auto tail = static_cast<std::size_t>(static_cast<double>(total_limit) * 0.22);
    return cp_prefix(joined, head) + "\n...(prompt compacted)...\n" + cp_suffix(joined, tail);
}

} // namespace dz::providers

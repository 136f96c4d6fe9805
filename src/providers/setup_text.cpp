/*
 * Builds the four-line setup help text for a provider: two instruction lines from a fixed table,
 * then the default model and base URL from the provider defaults. The name is normalised first, so
 * an alias such as "claude" gets its provider's text, and `browser_use` has its own fixed four
 * lines.
 */
#include "providers/setup_text.hpp"

#include "providers/provider_table.hpp"

namespace dz::providers {

std::string provider_operation_text(const std::string& provider_in) {
    const std::string provider = normalize_provider_name(provider_in);
    const ProviderDefaults* d = find_provider_defaults(provider);
    // Shows "-" when there are no defaults or the base URL is empty, as for `browser_use`.
    const std::string base = d && !d->base_url.empty() ? d->base_url : "-";
    if (provider == "browser_use") {
        return "1. This provider is for browser automation, not normal chat.\n"
               "2. Paste the Browser Use key if you want richer browser_task execution.\n"
               "3. DozuDE will still fall back to HTTP/Playwright-style browser flows when possible.\n"
               "4. Base URL: " +
               base;
    }
    struct Lines {
        const char* provider;
        const char* one;
        const char* two;
    };
    static const Lines table[] = {
        {"local_openai",
         "1. DozuDE will auto-detect LM Studio or any local OpenAI-compatible server on 127.0.0.1:1234.",
         "2. API key is optional; leave the slots empty if your local server does not require auth."},
        {"ollama", "1. Start Ollama locally; DozuDE will auto-detect models from http://127.0.0.1:11434.",
         "2. API key is not required for a default local Ollama setup."},
        {"groq", "1. Create a Groq API key in the Groq console.",
         "2. Paste up to three keys into the slots below; DozuDE will randomly choose a filled slot."},
        {"openai", "1. Create an API key in the OpenAI platform.",
         "2. Paste one or more keys below; DozuDE will randomly choose a filled slot."},
        {"anthropic", "1. Create an API key in the Anthropic console.", "2. Paste one or more keys below."},
        {"gemini", "1. Create a Gemini API key in Google AI Studio.", "2. Paste one or more keys below."},
        {"openrouter", "1. Create an API key in OpenRouter.",
         "2. Paste one or more keys below; this helps DozuDE spread usage across keys."},
        {"deepseek", "1. Create an API key in DeepSeek.", "2. Paste one or more keys below."},
    };
    std::string one, two;
    for (const auto& row : table) {
        if (provider == row.provider) {
            one = row.one;
            two = row.two;
        }
    }
    // Reached when the name has no table row. It prints the company when defaults exist, else the
    // normalised name itself, e.g. "acme" gives "1. Create an API key for acme.".
    if (one.empty()) {
        std::string company = d ? d->company : provider;
        one = "1. Create an API key for " + company + ".";
        two = "2. Paste one or more keys below.";
    }
    // The two local providers have no default model and show "(auto-detect)"; any other provider
    // without a model shows "-".
    std::string model =
        d && !d->model.empty() ? d->model : (is_local_provider(provider) ? "(auto-detect)" : "-");
    return one + "\n" + two + "\n3. Current model: " + model + "\n4. Base URL: " + base;
}

} // namespace dz::providers

/*
 * Holds the fixed per-provider tables as function-local statics, built on first use and returned
 * by reference so callers never copy them. Lookups are linear scans over small vectors keyed by
 * exact provider name, or ordered maps for aliases and token limits. An unknown provider yields an
 * empty list, a null pointer or a default number, never an error. The chat-capable set and the
 * fallback order are one list, so adding a name to the priority order also makes it chat-capable.
 */
#include "providers/provider_table.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <map>

namespace dz::providers {

namespace {

// Shared empty result for unknown providers; being static, `find_in` can return a reference to it
// that outlives the call.
const std::vector<std::string> kNone;

// One row of a name-keyed table; `provider` views a string literal, which lives for the whole
// program.
struct KeyedList {
    std::string_view provider;
    std::vector<std::string> items;
};

const std::vector<KeyedList>& model_fallback_table() {
    static const std::vector<KeyedList> table = {
        {"groq",
         {"llama-3.3-70b-versatile", "llama-3.1-8b-instant", "meta-llama/llama-4-scout-17b-16e-instruct",
          "groq/compound-mini", "moonshotai/kimi-k2-instruct"}},
        {"openai", {"gpt-4.1-mini", "gpt-4o-mini"}},
        {"anthropic", {"claude-3-5-sonnet-latest", "claude-3-5-haiku-latest"}},
        {"gemini", {"gemini-2.0-flash", "gemini-2.5-flash"}},
        {"openrouter", {"openai/gpt-4o-mini", "openai/gpt-4.1-mini"}},
        {"deepseek", {"deepseek-chat"}},
    };
    return table;
}

// The `gemini` row lists two variable names; they are given in order of preference, so the first
// one takes precedence.
const std::vector<KeyedList>& env_key_table() {
    static const std::vector<KeyedList> table = {
        {"groq", {"GROQ_API_KEY"}},
        {"openai", {"OPENAI_API_KEY"}},
        {"anthropic", {"ANTHROPIC_API_KEY"}},
        {"gemini", {"GEMINI_API_KEY", "GOOGLE_API_KEY"}},
        {"openrouter", {"OPENROUTER_API_KEY"}},
        {"deepseek", {"DEEPSEEK_API_KEY"}},
    };
    return table;
}

// First matching row wins; the comparison is exact and case-sensitive, so the name must already be
// normalised.
const std::vector<std::string>& find_in(const std::vector<KeyedList>& table, std::string_view provider) {
    for (const auto& row : table)
        if (row.provider == provider) return row.items;
    return kNone;
}

} // namespace

const std::vector<ProviderDefaults>& provider_defaults() {
    // Local entries have no default model, and `browser_use` has neither model nor base URL and is
    // absent from the priority list, so it is never chat-capable.
    static const std::vector<ProviderDefaults> table = {
        {"local_openai", "Local OpenAI-Compatible", "", "http://127.0.0.1:1234/v1"},
        {"ollama", "Ollama", "", "http://127.0.0.1:11434"},
        {"groq", "Groq", "llama-3.3-70b-versatile", "https://api.groq.com/openai/v1"},
        {"openai", "OpenAI", "gpt-4.1-mini", "https://api.openai.com/v1"},
        {"anthropic", "Anthropic", "claude-3-5-sonnet-latest", "https://api.anthropic.com"},
        {"gemini", "Google", "gemini-2.0-flash", "https://generativelanguage.googleapis.com/v1beta"},
        {"openrouter", "OpenRouter", "openai/gpt-4o-mini", "https://openrouter.ai/api/v1"},
        {"deepseek", "DeepSeek", "deepseek-chat", "https://api.deepseek.com"},
        {"browser_use", "BrowserUse", "", ""},
    };
    return table;
}

// Returns a pointer into the static table, valid for the whole program; null when the name is not
// one of the nine built-in entries, e.g. an un-normalised "Groq".
const ProviderDefaults* find_provider_defaults(std::string_view provider) {
    for (const auto& row : provider_defaults())
        if (row.name == provider) return &row;
    return nullptr;
}

const std::vector<std::string>& provider_model_fallbacks(std::string_view provider) {
    return find_in(model_fallback_table(), provider);
}

const std::vector<std::string>& fallback_provider_priority() {
    static const std::vector<std::string> order = {"local_openai", "ollama",    "groq",   "openrouter",
                                                   "openai",       "anthropic", "gemini", "deepseek"};
    return order;
}

const std::vector<std::string>& env_key_candidates(std::string_view provider) {
    return find_in(env_key_table(), provider);
}

// Membership in the priority list decides chat capability: the eight listed names give true, while
// `browser_use` and unknown names give false.
bool is_chat_capable(std::string_view provider) {
    const auto& set = fallback_provider_priority();
    return std::find(set.begin(), set.end(), provider) != set.end();
}

bool is_local_provider(std::string_view provider) {
    return provider == "local_openai" || provider == "ollama";
}

// Trims and lower-cases before the lookup, so " Claude " becomes "anthropic"; a name with no
// alias, such as "browser_use" or "ollama2", comes back trimmed and lower-cased but otherwise
// unchanged.
std::string normalize_provider_name(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> aliases = {
        {"groq", "groq"},
        {"openai", "openai"},
        {"open ai", "openai"},
        {"anthropic", "anthropic"},
        {"claude", "anthropic"},
        {"gemini", "gemini"},
        {"google", "gemini"},
        {"google ai", "gemini"},
        {"local", "local_openai"},
        {"local_openai", "local_openai"},
        {"lmstudio", "local_openai"},
        {"lm studio", "local_openai"},
        {"ollama", "ollama"},
        {"openrouter", "openrouter"},
        {"open router", "openrouter"},
        {"deepseek", "deepseek"},
    };
    std::string key = to_lower(trim(name));
    auto it = aliases.find(key);
    return it == aliases.end() ? key : it->second;
}

// Unknown roles take 1600, the same value as "default"; e.g. "planner" gives 1100 and "reviewer"
// gives 1600.
int role_response_token_budget(std::string_view role) {
    static const std::map<std::string, int, std::less<>> budgets = {
        {"default", 1600}, {"planner", 1100}, {"skill_writer", 2200}, {"executor", 1800}, {"repair", 1400}};
    auto it = budgets.find(role);
    return it == budgets.end() ? 1600 : it->second;
}

// Unknown providers, including `browser_use`, get 1600.
int provider_response_token_cap(std::string_view provider) {
    static const std::map<std::string, int, std::less<>> caps = {
        {"local_openai", 2200}, {"ollama", 1800},   {"groq", 1800},      {"openai", 2200},
        {"openrouter", 1200},   {"deepseek", 1800}, {"anthropic", 1800}, {"gemini", 1600}};
    auto it = caps.find(provider);
    return it == caps.end() ? 1600 : it->second;
}

// Returns 16 whatever the provider.
int provider_min_response_tokens(std::string_view) {
    return 16;
}

} // namespace dz::providers

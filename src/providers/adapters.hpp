#pragma once
// The wire adapters: OpenAI-compatible (local server, OpenAI), Groq, OpenRouter, DeepSeek, Ollama,
// Anthropic and Gemini, each over plain HTTP through the core client.
#include "core/json.hpp"
#include "providers/candidate.hpp"

#include <string>
#include <string_view>

namespace dz::providers {

struct ChatOptions;

struct AdapterReply {
    bool ok = false;
    std::string text;
    std::string error; // as the transport or provider gave it (callers scrub keys)
};

// Sends the prompt to the candidate through its provider's adapter. `options` carries the temperature and
// budget of this attempt; `routing` the normalised routing object (token caps).
AdapterReply call_chat_adapter(const std::string& provider, std::string_view prompt,
                               const ChatCandidate& candidate, const ChatOptions& options,
                               const Json& routing);

// `provider_base_url` without the adapter's path: the candidate's base address (else the table's), trailing
// slashes removed and the provider's known suffixes stripped.
std::string provider_base_url(const std::string& provider, const ChatCandidate& candidate);

std::string extract_openai_content(const Json& answer);

} // namespace dz::providers

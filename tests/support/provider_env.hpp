#pragma once
// Environment variables that make provider keys come from the environment; tests clear them so that the
// developer's own keys never reach a test.
namespace dz::testing {

inline const char* const kProviderEnvKeyNames[] = {"VIVI_ALLOW_ENV_PROVIDER_KEYS",
                                                   "GROQ_API_KEY",
                                                   "OPENAI_API_KEY",
                                                   "ANTHROPIC_API_KEY",
                                                   "GEMINI_API_KEY",
                                                   "GOOGLE_API_KEY",
                                                   "OPENROUTER_API_KEY",
                                                   "DEEPSEEK_API_KEY"};

} // namespace dz::testing

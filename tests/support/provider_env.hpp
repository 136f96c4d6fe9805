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

// Keeps a test's providers to what it configures: no keys from the environment, local detection pointed at
// a closed loopback port (nothing a developer runs locally answers), and no provider remembered as used.
void isolate_providers();

} // namespace dz::testing

/*
 * Builds a per-provider summary of key health from the provider file and renders it as one line of
 * text. collect_provider_key_diagnostics walks each provider entry, counts its non-empty cleaned
 * key slots and asks the cooldown tracker which of them are still cooling. For local providers it
 * replaces the available count with the local server detection result. Rows are gathered in a
 * std::map, so the output array comes out sorted by normalised name.
 * format_provider_key_diagnostics reads the rows back field by field, and
 * provider_key_diagnostics_line chains both steps on the file as ensure_apikey_file returns it.
 */
#include "providers/key_diagnostics.hpp"

#include "core/text.hpp"
#include "providers/key_cooldown.hpp"
#include "providers/key_secrets.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "providers/provider_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace dz::providers {

Json collect_provider_key_diagnostics(const Json* file) {
    Json loaded;
    // With no file given, the file is loaded through ensure_apikey_file, which may normalise and
    // save it. The pointer is then aimed at the local copy, which lives until return.
    if (!file) {
        loaded = ensure_apikey_file();
        file = &loaded;
    }
    const Json providers = file->value("providers", Json::object());
    const std::string active = normalize_provider_name(json_str(*file, "active_provider"));
    // Rows are keyed by normalised name. If two written names normalise to the same name, the one
    // visited later replaces the earlier row.
    std::map<std::string, Json> rows; // name order
    for (const auto& [name_raw, entry] : providers.items()) {
        const std::string name = normalize_provider_name(name_raw);
        // Model and base_url come from the materialised entry, where defaults and detection fill
        // the gaps. Key counts come from the raw entry's api_keys.
        auto [provider, materialised] = materialize_provider_entry(name, providers);
        long long configured = 0, available = 0, cooling = 0;
        double wait = 0.0;
        if (const Json* slots = json_get(entry, "api_keys"); slots && slots->is_array()) {
            for (const auto& slot : *slots) {
                std::string key = clean_key(slot);
                if (key.empty()) continue;
                ++configured;
                // Local providers count their slots as configured but never consult the cooldown
                // tracker, so their cooling count and wait stay 0.
                if (is_local_provider(name)) continue;
                double remaining = api_key_cooldown_remaining(name, key);
                if (remaining <= 0) {
                    ++available;
                } else {
                    ++cooling;
                    // Zero means no wait recorded yet, so the first cooling key sets it and later
                    // ones keep the minimum. For example, remainders of 840.2 and 1200 leave
                    // 840.2, which is reported as ceil(840.2) = 841 seconds.
                    wait = wait == 0.0 ? remaining : std::min(wait, remaining);
                }
            }
        }
        if (is_local_provider(name)) {
            Json detected = local_detection_result(name);
            // For a local provider, availability is 1 if its server answered detection and 0
            // otherwise, whatever keys are configured. A row can therefore read keys=1/0.
            available = detected.is_object() && json_bool(detected, "available") ? 1 : 0;
        }
        rows[name] = Json{{"provider", name},
                          {"active", name == active},
                          {"model", json_str(materialised, "model")},
                          {"configured_keys", configured},
                          {"available_keys", available},
                          {"cooling_keys", cooling},
                          {"cooldown_wait_sec", static_cast<long long>(std::ceil(wait))},
                          {"base_url", json_str(materialised, "base_url")}};
    }
    Json out = Json::array();
    for (auto& [name, row] : rows)
        out.push_back(std::move(row));
    return out;
}

std::string format_provider_key_diagnostics(const Json& rows, int limit) {
    std::vector<std::string> parts;
    if (!rows.is_array()) return "";
    for (const auto& row : rows) {
        // A negative limit counts as 0 and yields an empty string. Rows past the limit are dropped
        // without any marker.
        if (static_cast<int>(parts.size()) >= std::max(0, limit)) break;
        std::string model = trim(json_str(row, "model"));
        if (model.empty()) model = "model-missing";
        // Counts are truncated to integers. For example, an active row with 1 of 3 keys usable
        // starts "* name: model=m, keys=1/3", and a missing or blank model shows as model-missing.
        std::string line = fmt::format("{} {}: model={}, keys={}/{}", json_bool(row, "active") ? "*" : "-",
                                       json_str(row, "provider"), model,
                                       static_cast<long long>(json_num(row, "available_keys")),
                                       static_cast<long long>(json_num(row, "configured_keys")));
        const auto cooling = static_cast<long long>(json_num(row, "cooling_keys"));
        if (cooling > 0) {
            line += fmt::format(", cooling={}", cooling);
            const auto wait = static_cast<long long>(json_num(row, "cooldown_wait_sec"));
            // The wait suffix is added only when some key is cooling and the rounded wait is
            // positive, as in ", cooling=2(841s)".
            if (wait > 0) line += fmt::format("({}s)", wait);
        }
        parts.push_back(std::move(line));
    }
    return join(parts, "; ");
}

std::string provider_key_diagnostics_line() {
    return format_provider_key_diagnostics(collect_provider_key_diagnostics(nullptr));
}

} // namespace dz::providers

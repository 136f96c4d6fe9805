#include "exec/delete_guard.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "security/policy.hpp"

#include <algorithm>
#include <vector>

namespace dz::exec {

namespace fs = std::filesystem;

namespace {

// `outer` is `inner` or one of its ancestors (lexically, trailing separators ignored).
bool is_same_or_ancestor(const fs::path& outer, const fs::path& inner) {
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p.lexically_normal())
            if (!part.empty()) out.push_back(part.string());
        return out;
    };
    const auto o = parts(outer);
    const auto i = parts(inner);
    return o.size() <= i.size() && std::equal(o.begin(), o.end(), i.begin());
}

} // namespace

fs::path quarantine_folder() {
    std::string name = trim(json_str(security::load_security_policy(), "quarantine_dir"));
    if (name.empty()) name = "quarantine";
    fs::path q(name);
    return canonical_or_lexical(q.is_absolute() ? q : work_root() / q);
}

std::optional<std::string> delete_refusal(const fs::path& path) {
    std::vector<fs::path> kept = writable_scope_roots();
    kept.insert(kept.end(), {base_dir(), data_dir(), work_root(), quarantine_folder()});

    // The item as named and the item it resolves to: a link to a kept folder is refused as well.
    const fs::path named = fs::absolute(path).lexically_normal();
    const fs::path real = canonical_or_lexical(path);
    for (const auto& root : kept) {
        const fs::path r = canonical_or_lexical(root);
        for (const auto& candidate : {named, real})
            if (is_same_or_ancestor(candidate, r))
                return "cannot delete " + path.string() + ": it is or contains a protected folder (" +
                       r.string() + ")";
    }
    return std::nullopt;
}

} // namespace dz::exec

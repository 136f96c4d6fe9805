/*
 * Maps names of Windows programs, bare or given as full paths with .exe, to commands that do the
 * same job here. A name in the alias table yields its first alternative that locate_program finds.
 * Any other name passes through, except that a trailing .exe is dropped when only the bare name is
 * installed.
 */
#include "platform/program_names.hpp"

#include "platform/launcher.hpp"

#include <algorithm>
#include <cctype>

namespace dz::platform {

namespace {

struct ProgramAlias {
    // Compared with the lowercased base name without .exe, so entries must be lowercase.
    std::string_view name;
    // Alternatives in order of preference; the first one installed is used.
    std::vector<std::vector<std::string>> commands;
};

const std::vector<ProgramAlias>& alias_table() {
    static const std::vector<ProgramAlias> table = {
        {"winword", {{"libreoffice", "--writer"}, {"soffice", "--writer"}}},
        {"excel", {{"libreoffice", "--calc"}, {"soffice", "--calc"}}},
        {"powerpnt", {{"libreoffice", "--impress"}, {"soffice", "--impress"}}},
        {"notepad",
         {{"gnome-text-editor"},
          {"gedit"},
          {"kwrite"},
          {"kate"},
          {"mousepad"},
          {"pluma"},
          {"xed"},
          {"featherpad"},
          {"leafpad"}}},
        {"msedge", {{"chromium"}, {"chromium-browser"}, {"google-chrome"}}},
    };
    return table;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool ends_with_exe(std::string_view s) {
    // Longer than the suffix is required: ".exe" alone keeps its text.
    return s.size() > 4 && lower_ascii(s.substr(s.size() - 4)) == ".exe";
}

// "C:\Program Files\...\WINWORD.EXE" -> "winword"
std::string lookup_key(std::string_view name) {
    // Both slash kinds split folders: "C:\Tools\Notepad.Exe" gives "notepad".
    std::size_t cut = name.find_last_of("/\\");
    std::string_view base = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (ends_with_exe(base)) base.remove_suffix(4);
    return lower_ascii(base);
}

const ProgramAlias* find_alias(std::string_view name) {
    std::string key = lookup_key(name);
    for (const auto& a : alias_table())
        if (a.name == key) return &a;
    return nullptr;
}

} // namespace

bool is_mapped_program_name(std::string_view name) {
    return find_alias(name) != nullptr;
}

std::vector<std::string> platform_program_command(std::string_view name) {
    if (const ProgramAlias* alias = find_alias(name)) {
        // Only the program is checked; its arguments come along, e.g. {"soffice", "--writer"} when
        // only soffice is installed.
        for (const auto& cmd : alias->commands)
            if (!locate_program(cmd.front()).empty()) return cmd;
        // Nothing installed: the first choice names what is missing in the launch error.
        return alias->commands.front();
    }
    std::string given(name);
    // E.g. "gedit.exe" not found but gedit installed gives {"gedit"}; otherwise the name stays as
    // given.
    if (ends_with_exe(given) && locate_program(given).empty()) {
        std::string bare = given.substr(0, given.size() - 4);
        if (!locate_program(bare).empty()) return {bare};
    }
    return {given};
}

} // namespace dz::platform

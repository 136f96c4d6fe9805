/*
 * Finds the local zone name by trying, in order, the TZ variable, the first line of /etc/timezone,
 * the target of the /etc/localtime link, and last the abbreviation that localtime_r reports.
 */
#include "core/time_zone.hpp"

#include "core/text.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace dz {

namespace {

// "/usr/share/zoneinfo/Europe/Berlin" → "Europe/Berlin".
std::string zone_from_zoneinfo_path(const std::string& path) {
    // Takes the text after the last "zoneinfo/"; a path without it gives "", which the caller
    // treats as not found.
    const std::string marker = "zoneinfo/";
    auto at = path.rfind(marker);
    return at == std::string::npos ? "" : path.substr(at + marker.size());
}

} // namespace

std::string local_time_zone_name() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        // A leading ':' is dropped. An absolute path is reduced to its zone name, and if that
        // fails the next source is tried.
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        if (!name.empty() && name[0] == '/') name = zone_from_zoneinfo_path(name);
        if (!name.empty()) return name;
    }
    {
        std::ifstream in("/etc/timezone");
        std::string line;
        if (std::getline(in, line) && !trim(line).empty()) return trim(line);
    }
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) {
        std::string name = zone_from_zoneinfo_path(target.string());
        if (!name.empty()) return name;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm.tm_zone && *tm.tm_zone ? tm.tm_zone : "UTC";
}

} // namespace dz

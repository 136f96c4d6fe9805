#pragma once
// The name of the time zone that local times of this machine are given in.
#include <string>

namespace dz {

// "Europe/Berlin" style: the TZ variable when it names a zone, else the system's configured zone
// (/etc/timezone, or the zone file /etc/localtime links to), else the zone's abbreviation ("UTC").
std::string local_time_zone_name();

} // namespace dz

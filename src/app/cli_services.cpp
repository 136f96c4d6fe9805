#include "app/cli_services.hpp"

namespace dz::app {

CliServices& cli_services() {
    static CliServices services;
    return services;
}

} // namespace dz::app

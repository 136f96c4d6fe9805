#pragma once
// The boundary between the server facade and the HTTP library, which lives in a plugin
// (plugin/httplib_backend.cpp) loaded only when the agent serves the web console. Plain data and one
// abstract class: nothing here needs a symbol of either side.
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dz::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RawRequest {
    std::string method;
    std::string path;   // percent-decoded by the library
    std::string target; // the request target exactly as sent
    std::string body;
    std::string remote_addr;
    HeaderList headers; // names as sent
    HeaderList query;   // decoded query parameters
};

struct RawResponse {
    int status = 200;
    std::string body;
    std::string content_type;
    HeaderList headers;
};

struct BackendOptions {
    std::size_t max_body_bytes = 0;
    std::size_t max_connections = 0;
    int read_timeout_sec = 0;
};

using BackendHandler = std::function<RawResponse(RawRequest&)>;

class HttpBackend {
  public:
    virtual ~HttpBackend() = default;
    // Binds `host`:`port` (0: any free port); the bound port, or false with the reason.
    virtual bool bind(const std::string& host, int port, int& bound_port, std::string& error) = 0;
    virtual void listen() = 0; // serves until stop()
    virtual void stop() = 0;
    virtual bool is_running() const = 0;
    virtual std::size_t active_connections() const = 0;
};

inline constexpr const char* kHttpBackendPlugin = "libdozude_http_server.so";
inline constexpr const char* kHttpBackendEntry = "dozude_http_backend_create_v1";
using HttpBackendFactory = HttpBackend* (*)(const BackendOptions&, BackendHandler);

} // namespace dz::web

// Server lists and mirror choice.
//
//   - server values and URLs
//   - per-server health rule
#include "installer/ins_server.h"

#include <algorithm>

#include "ui/hl_log.h"

ins_server_list server_list;

// ---------------------------------------------------------------- server values and URLs

bool server_from_value(const std::string& value, ins_server* server)
{
    const size_t slash = value.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    server->host = value.substr(0, slash);
    server->path = value.substr(slash);
    // Without the closing '/', base URL + version folder would run together.
    if (server->path.back() != '/') server->path += '/';
    server->name = value;
    return true;
}

std::string server_base_url(const ins_server& server) { return "http://" + server.host + server.path; }

// ---------------------------------------------------------------- health rule

float server_health_on_error(ins_server_health& health, const std::string& base_url, status_t error,
                             float now)
{
    const float quiet = now - health.timeout_end;
    if (health.error_count > 0 && quiet > 300.0f) {
        log_line(LOG_INFO, "INS", "Server %s had its last error %f seconds ago; resetting error counter.",
                 base_url.c_str(), quiet);
        health.error_count = 0;
    }
    const float timeout = static_cast<float>(std::min(health.error_count, 5) * 60 + 10);
    health.error_count += 1;
    health.timeout_end = now + timeout;
    log_line(LOG_ERROR, "INS", "Server %s hit error %s and will time out for %f seconds.  Error count is now %d.",
             base_url.c_str(), get_error_message(error).c_str(), timeout, health.error_count);
    return timeout;
}

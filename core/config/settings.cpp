// Endpoint settings: build-time defaults (override with -D at configure time),
// replaced per run by the environment.
#include "config/settings.h"

#include <cstdlib>

#ifndef SKYRELM_DEFAULT_LOOKUP_URL
#define SKYRELM_DEFAULT_LOOKUP_URL "https://lookup.skyrelm.example"
#endif
#ifndef SKYRELM_DEFAULT_WEB_URL
#define SKYRELM_DEFAULT_WEB_URL "https://www.skyrelm.example"
#endif
#ifndef SKYRELM_DEFAULT_ANALYTICS_URL
#define SKYRELM_DEFAULT_ANALYTICS_URL "https://analytics.skyrelm.example"
#endif

namespace {

// Answers the environment variable when it is set and not empty, else the build-time fallback,
// with every trailing '/' removed, so a value ending in "//" loses both.
std::string setting(const char* env_name, const char* fallback)
{
    const char* env = std::getenv(env_name);
    // An empty variable counts as unset, so exporting it empty cannot blank out an endpoint.
    std::string url = env && *env ? env : fallback;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

std::string settings_lookup_url() { return setting("SKYRELM_LOOKUP_URL", SKYRELM_DEFAULT_LOOKUP_URL); }
std::string settings_web_url() { return setting("SKYRELM_WEB_URL", SKYRELM_DEFAULT_WEB_URL); }
std::string settings_ca_file()
{
    const char* env = std::getenv("SKYRELM_CA_FILE");
    // Unlike the URLs there is no fallback and no trimming: unset gives an empty string, and a set
    // value, even an empty one, is answered as it is.
    return env ? env : "";
}
std::string settings_analytics_url() { return setting("SKYRELM_ANALYTICS_URL", SKYRELM_DEFAULT_ANALYTICS_URL); }

// Endpoint settings: https defaults, replaced per run by the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/settings.h"
#include "rig/toolkit.h"

TEST(Settings, DefaultsAndEnvironment)
{
    struct Case { const char* env; std::string (*get)(); } cases[] = {
        {"SKYRELM_LOOKUP_URL", settings_lookup_url},
        {"SKYRELM_WEB_URL", settings_web_url},
        {"SKYRELM_ANALYTICS_URL", settings_analytics_url},
    };
    for (const Case& c : cases) {
        // A nullptr value unsets the variable for this scope, so the first call shows the built-in
        // default.
        rig::scoped_env env(c.env, nullptr);
        const std::string fallback = c.get();
        EXPECT_EQ(fallback.rfind("https://", 0), 0u) << c.env;
        // Every default is an https URL with no trailing '/'.
        EXPECT_NE(fallback.back(), '/') << c.env;

        env.set("http://127.0.0.1:8080/");
        EXPECT_EQ(c.get(), "http://127.0.0.1:8080") << c.env;
        env.set("");  // empty counts as unset
        EXPECT_EQ(c.get(), fallback) << c.env;
    }
}

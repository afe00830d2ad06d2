// Endpoint settings: https defaults, replaced per run by the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/settings.h"

TEST(Settings, DefaultsAndEnvironment)
{
    struct Case { const char* env; std::string (*get)(); } cases[] = {
        {"SKYRELM_LOOKUP_URL", settings_lookup_url},
        {"SKYRELM_WEB_URL", settings_web_url},
        {"SKYRELM_ANALYTICS_URL", settings_analytics_url},
    };
    for (const Case& c : cases) {
        unsetenv(c.env);
        const std::string fallback = c.get();
        EXPECT_EQ(fallback.rfind("https://", 0), 0u) << c.env;
        EXPECT_NE(fallback.back(), '/') << c.env;

        setenv(c.env, "http://127.0.0.1:8080/", 1);
        EXPECT_EQ(c.get(), "http://127.0.0.1:8080") << c.env;
        setenv(c.env, "", 1);  // empty counts as unset
        EXPECT_EQ(c.get(), fallback) << c.env;
        unsetenv(c.env);
    }
}

// The analytics hand-off: nothing about a run is recorded, and no session
// starts, without the user's consent.
#include <gtest/gtest.h>

#include "app/analytics.h"
#include "app/app_state.h"
#include "installer/ins_source.h"
#include "rig/nginx_rig.h"

TEST(AppAnalytics, ConsentGatesTheSessionAndTheRunReports)
{
    for (const bool consent : {false, true}) {
        rig::log_capture log;
        app.analytics_opt_in = consent;
        installer_analytics recorder;
        recorder.start_session("Skyrelm", "Skyrelm Installer 3.34r1");
        EXPECT_EQ(recorder.session_started(), consent);
        ins_source source;
        ins_job_stats stats;
        stats.files = 12;
        recorder.job_report(stats, source, true, 0, 1);
        const std::string text = log.text();
        EXPECT_EQ(text.find("Analytics session: Skyrelm, Skyrelm Installer 3.34r1") != std::string::npos, consent);
        EXPECT_EQ(text.find("Analytics run: type 1") != std::string::npos, consent) << text;
    }
    app.analytics_opt_in = false;
}

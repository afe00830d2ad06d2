#include "app/analytics.h"

#include "app/app_state.h"
#include "services/hl_log.h"

bool installer_analytics::is_sending_allowed() const { return app.analytics_opt_in; }

void installer_analytics::start_session(const std::string& app_name, const std::string& app_version)
{
    if (!is_sending_allowed() || session_started_) return;
    session_started_ = true;
    log_line(LOG_INFO, "APP", "Analytics session: %s, %s", app_name.c_str(), app_version.c_str());
}

void installer_analytics::job_report(const ins_job_stats& stats, const ins_source& source, bool complete,
                                     int fatal_errors, int installation_type)
{
    // Nothing of a run is recorded without the user's consent.
    if (!is_sending_allowed()) return;
    log_line(LOG_INFO, "APP",
             "Analytics run: type %d, source %d, complete %d, fatal errors %d, files %d, %.0f KB at %.0f KB/s, "
             "retries %d",
             installation_type, source.source_kind, complete ? 1 : 0, fatal_errors, stats.files,
             double(stats.total_kbytes), double(stats.dl_rate), stats.retries);
}

installer_analytics& app_analytics()
{
    static installer_analytics recorder;
    return recorder;
}

void start_app_analytics()
{
    app_analytics().start_session("Skyrelm", "Skyrelm Installer 3.34r1");
}

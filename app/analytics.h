#pragma once
// The installer's usage analytics as the rest of the program sees them: a
// session started at start-up when the user allowed sending, and the
// statistics of every install run (the install page hands them over with
// its kind of installation). Sending itself is not part of this build: the recorder
// here writes what it would send to the log, so every hand-off point exists
// and can be followed, and a sending recorder can take its place.
#include <string>

#include "installer/ins_run.h"

class installer_analytics {
public:
    // Whether anything may be sent: the user's consent (app.analytics_opt_in).
    bool is_sending_allowed() const;
    void start_session(const std::string& app_name, const std::string& app_version);
    bool session_started() const { return session_started_; }
    void job_report(const ins_job_stats& stats, const ins_source& source, bool complete, int fatal_errors,
                    int installation_type);

private:
    bool session_started_ = false;
};

// The process's recorder.
installer_analytics& app_analytics();
// Start-up's step: the session starts when sending is allowed.
void start_app_analytics();

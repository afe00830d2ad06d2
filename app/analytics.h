#pragma once
// Anonymous usage analytics: a session start when the program starts (or
// when the user ticks the consent box), and one "Ended Download" event at the
// end of every install run, its figures in coarse buckets. Nothing is sent
// without the user's consent (app.analytics_opt_in).
//
// Hits are form-encoded POSTs to SKYRELM_ANALYTICS_URL + "/collect", one at a
// time, handed over by the main loop's run loop. Sending is fire-and-forget:
// a hit that fails is dropped, never retried, and at most
// ANALYTICS_QUEUE_LIMIT wait, so a collector that is down or slow costs
// neither a frame nor the end of an install.
//
// The client id is random, kept in the user's data folder; it carries
// nothing about the person or the machine.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "installer/ins_run.h"
#include "sockets/UTL_http.h"
#include "thread/UTL_thread.h"

// ---------------------------------------------------------------------------
// 1. Payload texts

// Dimension name -> value; a "Screen" value makes a hit a screen view.
using analytics_dimensions = std::map<std::string, std::string>;

// "0" below 1, else "10^d - 10^(d+1)-1" (350: "100 - 999").
std::string analytics_decade_bucket(double value);
// Half hours of a time in seconds (45 minutes: "30 - 59").
std::string analytics_half_hour_bucket(double seconds);
// "0", "1 - 9", then tens ("10 - 19").
std::string analytics_error_bucket(int count);
// Product type 0..7; empty for anything else (the dimension is left out).
std::string analytics_product_type(int type);
// Form encoding of one value: letters, digits and "-_.~" stay, everything
// else (a blank too, as %20) is percent-encoded, so outside text such as a
// driver's name cannot add fields to a hit.
std::string analytics_escape(const std::string& value);

// What a hit says about where it comes from (the payload's common part).
struct analytics_view {
    int window_width = 0, window_height = 0;
    int screen_width = 0, screen_height = 0;
    std::string language = "en";
};

// The machine classes of the system report.
struct analytics_machine {
    std::string cpu_class, gpu_class;
    int64_t ram_mb = 0;
};

// The figures of one install run.
struct analytics_download {
    ins_job_stats stats;
    int source_kind = 0;   // 0 none, 1 net, 2 DVD, 3 CDN
    int product_type = 0;  // see analytics_product_type
    bool complete = false;
    int fatal_errors = 0;
    int installation_type = 0;  // 0 new install, 1 update, 2 add/remove scenery
};

analytics_dimensions make_download_dimensions(const analytics_download& d, const analytics_machine& m);
// "&cdN=value" for each dimension of the table that has a value, in index order.
std::string make_custom_dimensions(const analytics_dimensions& dims);

// ---------------------------------------------------------------------------
// 2. The sender

constexpr size_t ANALYTICS_QUEUE_LIMIT = 16;

class analytics_sender : public UTL_http_subscriber {
public:
    analytics_sender(std::string endpoint, std::string tracking_id, std::string client_id,
                     std::function<analytics_view()> view);
    ~analytics_sender() override;

    void queue_session_start(const std::string& app_name, const std::string& app_version);
    void send_event(const std::string& action, const analytics_dimensions& dims);

    // Hits waiting or in flight; dropped ones (queue full) so far.
    size_t pending() const { return queue_.size(); }
    int dropped() const { return dropped_; }

    // On the transfer's thread: hands the end of the POST to the run loop.
    void http_done() override;
    // Main thread: the finished POST is let go and the next one starts.
    void transfer_ended();

private:
    std::string common_part() const;
    void enqueue(std::string payload);
    void kick();

    std::string endpoint_, tracking_id_, client_id_;
    std::function<analytics_view()> view_;
    std::string app_name_, app_version_;
    std::deque<std::string> queue_;  // the front one is in flight while transfer_ is set
    std::unique_ptr<UTL_http_get_file> transfer_;
    // The run-loop task of an ended POST holds this weakly: a sender gone
    // meanwhile is not touched.
    std::shared_ptr<analytics_sender*> alive_;
    int dropped_ = 0;
};

// ---------------------------------------------------------------------------
// 3. The installer's recorder

class ins_analytics_recorder {
public:
    // allowed: the user's consent, asked at every hit.
    ins_analytics_recorder(std::unique_ptr<analytics_sender> sender, std::function<bool()> allowed,
                           analytics_machine machine);

    bool is_sending_allowed() const { return allowed_(); }
    // Starts the session once, and only with consent.
    bool start_session(const std::string& app_name, const std::string& app_version);
    bool session_started() const { return session_started_; }
    // The "Ended Download" event, with consent only.
    void record_download_end(const analytics_download& download);
    analytics_sender& sender() { return *sender_; }

private:
    std::unique_ptr<analytics_sender> sender_;
    std::function<bool()> allowed_;
    analytics_machine machine_;
    bool session_started_ = false;
};

// The process's recorder, made on first use from the settings and app state.
ins_analytics_recorder& app_analytics();
// Start-up's step: the session starts when sending is allowed.
void start_app_analytics();
// The user ticked the consent box: the session starts if it has not.
void app_analytics_consent_given();
// The install page's figures at the end of a run.
void app_analytics_download_end(const ins_job_stats& stats, const ins_source& source, bool complete,
                                int fatal_errors, int installation_type);
// The client id kept in folder (made on first use); a new random one when
// the file is missing or not one of ours.
std::string analytics_client_id(const std::string& folder);

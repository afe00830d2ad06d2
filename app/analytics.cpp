/*
 * Turns the figures of an install run into coarse, percent-encoded form fields and sends them as
 * analytics hits, one at a time. make_download_dimensions buckets a run's figures into named
 * dimensions, and make_custom_dimensions maps those names to numbered cdN fields. analytics_sender
 * puts a common part, built from the view callback when the hit is queued, in front of each
 * payload. It keeps a bounded queue whose front is the hit in flight. http_done, on the transfer's
 * thread, posts a run-loop task that calls transfer_ended if the sender still lives;
 * transfer_ended pops the front and starts the next hit. ins_analytics_recorder asks the consent
 * callback before every hit, and app_analytics builds the single process-wide recorder on its
 * first call.
 */
#include "app/analytics.h"

#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>

#include "OGL/OGL_extensions.h"
#include "OGL/OGL_window.h"
#include "app/app_state.h"
#include "config/settings.h"
#include "files/FILE_ops.h"
#include "files/FILE_status.h"
#include "host/hl_init.h"
#include "services/hl_log.h"
#include "services/translate.h"

namespace {

const char* const TRACKING_ID = "SR-INSTALLER-10";
const char* const APP_NAME = "Skyrelm";
const char* const APP_VERSION = "Skyrelm Installer 3.34r1";
const char* const CLIENT_ID_FILE = "Skyrelm Installer Analytics Id.txt";

// The collector's answer is not read; a large one is not wanted either.
constexpr uint64_t ANSWER_LIMIT = 64 * 1024;

// Formats an inclusive range as "low - high", the form of every bucket above zero. 64 bytes hold
// two signed 64-bit numbers of at most 20 characters each plus the separator.
std::string range_text(long long low, long long high)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld - %lld", low, high);
    return buf;
}

}  // namespace

// ===========================================================================
// [payload texts]
// ===========================================================================

std::string analytics_decade_bucket(double value)
{
    // NaN and infinities count as 0, and the cast truncates, so 0.9 gives "0" and 9.99 falls in "1
    // - 9".
    const long long v = std::isfinite(value) ? static_cast<long long>(value) : 0;
    if (v < 1) return "0";
    // low climbs by powers of ten while it still fits under v. For v = 350, v / 10 is 35, so low
    // goes 1, 10, 100 and stops, giving "100 - 999". The loop compares with v / 10 instead of
    // multiplying low by 10, so low is never multiplied past v.
    long long low = 1;
    while (low <= v / 10) low *= 10;
    return range_text(low, low * 10 - 1);
}

std::string analytics_half_hour_bucket(double seconds)
{
    // This is the start of the half hour, in minutes. 2700 s is 1.5 half hours, truncated to 1,
    // times 30 gives 30, so the text is "30 - 59". Zero, negative and non-finite times all give "0
    // - 29".
    const long long m = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds / 60 / 30) * 30 : 0;
    return range_text(m, m + 29);
}

std::string analytics_error_bucket(int count)
{
    // Counts from 1 to 9 share one bucket, and tens follow: 27 gives t = 20 and "20 - 29".
    if (count <= 0) return "0";
    if (count < 10) return "1 - 9";
    const long long t = count / 10 * 10;
    return range_text(t, t + 9);
}

std::string analytics_product_type(int type)
{
    static const char* const names[] = {
        "Demo", "Global", "Global (Upgraded)", "Regional (North America)", "Regional (South America)",
        "Regional (Asia)", "Regional (Australia)", "Regional (Europe)"};
    // An index outside 0..7 gives an empty text, which make_custom_dimensions skips, so no cd8
    // field is sent.
    return type >= 0 && type < 8 ? names[type] : "";
}

std::string analytics_escape(const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        // The loop reads each byte as unsigned char, so bytes above 127 are valid for isalnum and
        // c >> 4 stays within 0..15. '&' (0x26) becomes hex[2] and hex[6], "%26". A two-byte UTF-8
        // letter becomes two escapes, and a blank becomes %20, never '+'.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

analytics_dimensions make_download_dimensions(const analytics_download& d, const analytics_machine& m)
{
    static const char* const sources[] = {"None", "Net", "DVD", "CDN"};
    static const char* const types[] = {"New Install", "Update", "Add/Remove Scenery"};
    analytics_dimensions dims;
    dims["Platform"] = "Linux";
    dims["CPU Class"] = m.cpu_class;
    dims["GPU Class"] = m.gpu_class;
    // RAM Class is the exact megabyte count, not a bucket.
    dims["RAM Class"] = std::to_string(m.ram_mb);
    dims["File Count"] = analytics_decade_bucket(d.stats.files);
    dims["Chunk Count"] = analytics_decade_bucket(d.stats.chunks);
    // Kilobytes are divided by 1024 first, so 5000 KB lands in "1 - 9".
    dims["Total MB"] = analytics_decade_bucket(d.stats.total_kbytes / 1024);
    dims["DL Time"] = analytics_half_hour_bucket(d.stats.dl_time);
    dims["DL Rate"] = analytics_decade_bucket(d.stats.dl_rate);
    dims["DL Rate Deviation"] = analytics_decade_bucket(d.stats.dl_deviation);
    dims["Retry Count"] = analytics_decade_bucket(d.stats.retries);
    // DL Source and Installation Type are set only for known indexes; any other kind leaves the
    // dimension absent, so no field is sent for it.
    if (d.source_kind >= 0 && d.source_kind < 4) dims["DL Source"] = sources[d.source_kind];
    dims["Product Type"] = analytics_product_type(d.product_type);
    dims["DL Complete?"] = d.complete ? "Complete" : "Incomplete";
    dims["Fatal Error Count"] = analytics_error_bucket(d.fatal_errors);
    if (d.installation_type >= 0 && d.installation_type < 3) dims["Installation Type"] = types[d.installation_type];
    return dims;
}

std::string make_custom_dimensions(const analytics_dimensions& dims)
{
    // The table fixes both the cdN number sent for each name and the order of the output. Entries
    // of dims that are not in the table are never sent, and indexes 14 and 15 have no row.
    static const struct {
        int index;
        const char* name;
    } table[] = {{1, "File Count"},        {2, "Chunk Count"},  {3, "Total MB"},      {4, "DL Time"},
                 {5, "DL Rate"},           {6, "DL Rate Deviation"}, {7, "Retry Count"}, {8, "Product Type"},
                 {9, "DL Source"},         {10, "Screen"},      {11, "DL Complete?"}, {12, "Fatal Error Count"},
                 {13, "Installation Type"}, {16, "Platform"},   {17, "CPU Class"},    {18, "GPU Class"},
                 {19, "RAM Class"}};
    std::string out;
    for (const auto& row : table) {
        const auto it = dims.find(row.name);
        // A missing name and an empty value are treated the same: the field is left out.
        if (it == dims.end() || it->second.empty()) continue;
        out += "&cd" + std::to_string(row.index) + "=" + analytics_escape(it->second);
    }
    return out;
}

// ===========================================================================
// [sender]
// ===========================================================================

analytics_sender::analytics_sender(std::string endpoint, std::string tracking_id, std::string client_id,
                                   std::function<analytics_view()> view)
    : endpoint_(std::move(endpoint)),
      tracking_id_(std::move(tracking_id)),
      client_id_(std::move(client_id)),
      view_(std::move(view)),
      alive_(std::make_shared<analytics_sender*>(this))
{
}

analytics_sender::~analytics_sender()
{
    // Cancels a POST in flight and waits for its thread, so no task is
    // posted after alive_ goes; one posted before finds it gone.
    transfer_.reset();
    alive_.reset();
}

std::string analytics_sender::common_part() const
{
    // The view is asked at queue time, so the window size and language are those of that moment.
    // Without a callback, the defaults give 0x0 and "en".
    const analytics_view v = view_ ? view_() : analytics_view();
    return "v=1&tid=" + analytics_escape(tracking_id_) + "&cid=" + analytics_escape(client_id_) +
           "&an=" + analytics_escape(app_name_) + "&av=" + analytics_escape(app_version_) +
           "&vp=" + std::to_string(v.window_width) + "x" + std::to_string(v.window_height) +
           "&ul=" + analytics_escape(v.language) + "&sr=" + std::to_string(v.screen_width) + "x" +
           std::to_string(v.screen_height);
}

void analytics_sender::queue_session_start(const std::string& app_name, const std::string& app_version)
{
    // Name and version are kept for every later common part, so hits queued before the session
    // start carry empty an and av fields.
    app_name_ = app_name;
    app_version_ = app_version;
    enqueue(common_part() + "&t=event&sc=start&ni=1&ec=Session_Control&ea=Start_Session");
}

void analytics_sender::send_event(const std::string& action, const analytics_dimensions& dims)
{
    const auto screen = dims.find("Screen");
    // A non-empty Screen value makes the hit a screenview and is also sent as cd. Since Screen is
    // row 10 of the table, it appears as cd10 as well. The action fills both ec and el, and ea is
    // always app_action.
    const bool screen_view = screen != dims.end() && !screen->second.empty();
    std::string payload = common_part() + "&t=" + (screen_view ? "screenview" : "event") +
                          "&ea=app_action&ec=" + analytics_escape(action) + "&el=" + analytics_escape(action);
    if (screen_view) payload += "&cd=" + analytics_escape(screen->second);
    payload += make_custom_dimensions(dims);
    enqueue(std::move(payload));
}

void analytics_sender::enqueue(std::string payload)
{
    // Once 16 hits are waiting (the front one may be in flight), each new hit only raises dropped_
    // and is logged. Older hits keep their place.
    if (queue_.size() >= ANALYTICS_QUEUE_LIMIT) {
        ++dropped_;
        log_line(LOG_INFO, "APP", "Analytics hit dropped: %zu are waiting already", queue_.size());
        return;
    }
    queue_.push_back(std::move(payload));
    kick();
}

void analytics_sender::kick()
{
    // Only one transfer exists at a time. The front payload stays queued while it is sent, so
    // pending() counts it, and transfer_ended pops it. The answer body is capped at ANSWER_LIMIT.
    // The sender is the subscriber, so http_done comes back here.
    if (transfer_ || queue_.empty()) return;
    UTL_http_limits limits;
    limits.max_body = ANSWER_LIMIT;
    transfer_ = std::make_unique<UTL_http_get_file>(endpoint_ + "/collect", queue_.front(),
                                                    "application/x-www-form-urlencoded", this, limits);
}

namespace {
struct transfer_end_task : UTL_runloop_task {
    explicit transfer_end_task(std::weak_ptr<analytics_sender*> s) : sender(std::move(s)) {}
    void run() override
    {
        // Locking the weak pointer skips a sender destroyed before the run loop reached the task.
        // The task deletes itself in every case, since nothing else owns it.
        if (const auto alive = sender.lock()) (*alive)->transfer_ended();
        delete this;
    }
    const char* name() const override { return "analytics_sender"; }
    std::weak_ptr<analytics_sender*> sender;
};
}  // namespace

// On the transfer's thread: nothing of the sender is touched but the run loop.
void analytics_sender::http_done() { UTL_runloop_post(new transfer_end_task(alive_)); }

void analytics_sender::transfer_ended()
{
    // The front is popped whatever the result, so a failed hit is only logged.
    if (transfer_ && !transfer_->is_ok())
        log_line(LOG_INFO, "APP", "Analytics hit not delivered (%s); dropped",
                 get_error_message(transfer_->get_result()).c_str());
    // A failed hit is not tried again.
    if (!queue_.empty()) queue_.pop_front();
    // transfer_ must be reset before kick, because kick starts nothing while a transfer is set.
    transfer_.reset();
    kick();
}

// ===========================================================================
// [recorder]
// ===========================================================================

ins_analytics_recorder::ins_analytics_recorder(std::unique_ptr<analytics_sender> sender,
                                               std::function<bool()> allowed, analytics_machine machine)
    : sender_(std::move(sender)), allowed_(std::move(allowed)), machine_(std::move(machine))
{
}

bool ins_analytics_recorder::start_session(const std::string& app_name, const std::string& app_version)
{
    // session_started_ is set only once consent holds, so a start refused at launch can still
    // happen later from the consent box. Any later call returns false.
    if (session_started_ || !is_sending_allowed()) return false;
    session_started_ = true;
    sender_->queue_session_start(app_name, app_version);
    return true;
}

void ins_analytics_recorder::record_download_end(const analytics_download& download)
{
    // The user's answer on the licence page governs every hit, not only the
    // session start.
    if (!is_sending_allowed()) return;
    // The machine classes sent are those captured when the recorder was built, not read again.
    sender_->send_event("Ended Download", make_download_dimensions(download, machine_));
}

// ===========================================================================
// [the process's recorder]
// ===========================================================================

std::string analytics_client_id(const std::string& folder)
{
    // folder is joined without a separator, so it must already end in one.
    const std::string path = folder + CLIENT_ID_FILE;
    std::vector<char> bytes;
    if (FILE_read_all(path, bytes) == 0) {
        std::string id(bytes.begin(), bytes.end());
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
        bool ours = id.size() == 36;
        for (size_t i = 0; ours && i < id.size(); ++i)
            ours = (i == 8 || i == 13 || i == 18 || i == 23) ? id[i] == '-'
                                                             : std::isxdigit(static_cast<unsigned char>(id[i])) != 0;
        if (ours) return id;
    }
    // A version 4 UUID from the system's random source.
    unsigned char r[16] = {};
    size_t got = 0;
    while (got < sizeof r) {
        // getrandom may return fewer bytes than asked, so the loop adds up partial reads until 16
        // bytes are in. It stops on an error or a zero return.
        const ssize_t n = getrandom(r + got, sizeof r - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // Byte 6's high nibble becomes 4, the version, which puts '4' at index 14 of the text. Byte
    // 8's top bits become 10, the variant, so index 19 is one of 8, 9, a or b.
    r[6] = static_cast<unsigned char>((r[6] & 0x0F) | 0x40);
    r[8] = static_cast<unsigned char>((r[8] & 0x3F) | 0x80);
    // 36 characters plus the terminator fit in 40.
    char id[40];
    std::snprintf(id, sizeof id, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", r[0], r[1],
                  r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
    // The folder may not exist yet on a new account.
    if (!FILE_make_private_folders(folder) || FILE_write_all(path, std::string(id) + "\n") != 0)
        log_line(LOG_WARN, "APP", "The analytics client id could not be kept in %s", path.c_str());
    // The new id is returned even when it could not be kept, so the next process makes another.
    return id;
}

ins_analytics_recorder& app_analytics()
{
    // The static is built on the first call. The settings URL, the id file and the machine classes
    // are read once, at that moment. The view lambda runs at every hit and leaves sizes at 0 while
    // the main window is closed. The consent lambda reads app.analytics_opt_in each time it is
    // asked.
    static ins_analytics_recorder recorder(
        std::make_unique<analytics_sender>(settings_analytics_url(), TRACKING_ID,
                                           analytics_client_id(os_user_folder(OS_DIR_PREFS)),
                                           [] {
                                               analytics_view v;
                                               if (main_window_open()) {
                                                   main_window_size(&v.window_width, &v.window_height);
                                                   desktop_size(&v.screen_width, &v.screen_height);
                                               }
                                               v.language = get_language_code(current_language());
                                               return v;
                                           }),
        [] { return app.analytics_opt_in; },
        analytics_machine{cpu_summary, g_ogl_caps.renderer, virtual_memory_mb});
    return recorder;
}

// Start-up and the consent box call the same start_session, so whichever succeeds first opens the
// one session and the other returns false.
void start_app_analytics() { app_analytics().start_session(APP_NAME, APP_VERSION); }

void app_analytics_consent_given() { app_analytics().start_session(APP_NAME, APP_VERSION); }

void app_analytics_download_end(const ins_job_stats& stats, const ins_source& source, bool complete,
                                int fatal_errors, int installation_type)
{
    analytics_download d;
    d.stats = stats;
    d.source_kind = source.source_kind;
    // The source's product kind becomes the analytics product type index that
    // analytics_product_type names.
    d.product_type = source.product_kind;
    d.complete = complete;
    d.fatal_errors = fatal_errors;
    d.installation_type = installation_type;
    app_analytics().record_download_end(d);
}

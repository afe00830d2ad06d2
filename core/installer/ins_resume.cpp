// The resume record of a new install.
//
//   [make]    the record of the current job, cell count
//   [format]  record -> text
//   [parse]   text -> record, strict
//   [file]    save, load, remove, set aside
#include "installer/ins_resume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "files/FILE_ops.h"
#include "files/xmap.h"
#include "services/hl_log.h"

// ===========================================================================
// [make]
// ===========================================================================

std::string resume_record_path(const std::string& install_dir) { return install_dir + RESUME_RECORD_NAME; }

// Fills the record from the job's source and target platform and stamps the start time in UTC; if
// gmtime_r fails, the epoch text set just below stays in place.
ins_resume_record make_resume_record(const ins_source& source, int32_t target_os, const int32_t* grid)
{
    ins_resume_record r;
    r.release = source.version_folder;
    r.target_os = target_os;
    r.source_kind = source.source_kind;
    // Each grid entry becomes 0 or 1, the same values parse_body writes when it reads a CELL line
    // back.
    for (int i = 0; i < TILE_CELL_COUNT; ++i) r.grid[i] = grid[i] ? 1 : 0;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // The buffer holds the 20 characters of the stamp plus its terminator. strftime rewrites it
    // only when gmtime_r succeeds.
    char text[32] = "1970-01-01T00:00:00Z";
    if (gmtime_r(&now, &utc)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    r.started = text;
    return r;
}

// Counts the nonzero grid entries. format_resume_record writes this count as the CELLS line, and
// parse_body requires it to equal the number of CELL lines.
int resume_cell_count(const ins_resume_record& record)
{
    int n = 0;
    for (int32_t c : record.grid) n += c ? 1 : 0;
    return n;
}

// ===========================================================================
// [format]
// ===========================================================================

std::string format_resume_record(const ins_resume_record& record)
{
    // The three header lines are the ones load_resume_record checks through check_file with
    // XMAP_TEXT, the current version and "RESUME".
    std::string text = "I\n" + std::to_string(RESUME_RECORD_VERSION) + " version\nRESUME\n";
    text += "RELEASE " + record.release + "\n";
    text += "PLATFORM " + std::to_string(record.target_os) + "\n";
    text += "SOURCE " + std::to_string(record.source_kind) + "\n";
    text += "STARTED " + record.started + "\n";
    text += "CELLS " + std::to_string(resume_cell_count(record)) + "\n";
    // Cells go out longitude-major at index x * TILE_LAT_CELLS + y, the same layout parse_body
    // uses when it reads a CELL x y line back.
    for (int x = 0; x < TILE_LON_CELLS; ++x)
        for (int y = 0; y < TILE_LAT_CELLS; ++y)
            if (record.grid[x * TILE_LAT_CELLS + y])
                text += "CELL " + std::to_string(x) + " " + std::to_string(y) + "\n";
    // A record without this final line is rejected on load as cut short.
    text += "END\n";
    return text;
}

// ===========================================================================
// [parse]
// ===========================================================================

namespace {

// A plain decimal number in lo..hi: digits only, no sign, no leading blanks
// inside the word (xmap's read_int takes any byte as a digit).
bool read_number(xmap& m, int lo, int hi, int* out)
{
    // Reads one word. Nine digits at most keep value * 10 within an int: 999999999 is the largest
    // word allowed. For example "007" gives 7, while "+3" and "3x" are refused before the range
    // check.
    std::string word;
    m.read_word(&word);
    if (word.empty() || word.size() > 9) return false;
    int value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < lo || value > hi) return false;
    *out = value;
    return true;
}

// The rest of the line holds only blanks; moves to the next line.
bool line_done(xmap& m)
{
    // Reads to the end of the line, so the next loop pass starts on the following line. Any
    // leftover text makes the caller report it.
    std::string rest;
    m.read_line(&rest);
    return rest.empty();
}

bool is_utc_stamp(const std::string& s)
{
    // A 'd' in the pattern stands for any digit and every other character must match exactly, so
    // only the shape is checked: a month of 13 still passes.
    static const char pattern[] = "dddd-dd-ddTdd:dd:ddZ";
    if (s.size() != sizeof pattern - 1) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (pattern[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != pattern[i]) return false;
    }
    return true;
}

// The line number is 1-based: it counts the newlines before `at`, and never reads past the end of
// the map.
int line_number(const xmap& m, const char* at)
{
    int n = 1;
    for (const char* p = m.start; p < at && p < m.end; ++p) n += *p == '\n' ? 1 : 0;
    return n;
}

// The body after the header, keyword lines to END. Every field once, every
// cell once, the cell count as declared, nothing after END.
bool parse_body(xmap& m, ins_resume_record* out, std::string* problem)
{
    // The record is built locally and copied to *out only after every check passes, so a failed
    // parse leaves the caller's record unchanged.
    ins_resume_record r;
    bool seen_release = false, seen_os = false, seen_source = false, seen_started = false, seen_cells = false;
    bool ended = false;
    int declared = 0, listed = 0;
    while (m.cursor < m.end) {
        // The start is taken before the keyword is read, so errors name the line on which the
        // keyword began.
        const char* line_start = m.cursor;
        auto bad = [&](const std::string& why) {
            *problem = "line " + std::to_string(line_number(m, line_start)) + ": " + why;
            return false;
        };
        std::string key;
        m.read_word(&key);
        // Blank lines are skipped anywhere, including after END, so a trailing blank line is not
        // an error.
        if (key.empty()) {  // blanks only
            m.read_line(nullptr);
            continue;
        }
        // Any keyword that appears after END makes the record damaged.
        if (ended) return bad("text after END");
        // Returns true only the first time a field is met and marks it as seen, which is how
        // duplicate keyword lines are caught.
        auto once = [&](bool& seen) {
            const bool first = !seen;
            seen = true;
            return first;
        };
        if (key == "RELEASE") {
            if (!once(seen_release)) return bad("RELEASE given twice");
            std::string value;
            // The release takes the rest of the line, spaces included, with trailing blanks
            // trimmed. Because read_line has already moved to the next line, RELEASE skips the
            // line_done check below.
            m.read_line(&value);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            if (value.empty() || value.size() > 255) return bad("bad release name");
            r.release = value;
            continue;
        }
        int a = 0, b = 0;
        if (key == "PLATFORM") {
            if (!once(seen_os)) return bad("PLATFORM given twice");
            if (!read_number(m, 0, 3, &a)) return bad("PLATFORM must be 0..3");
            r.target_os = a;
        } else if (key == "SOURCE") {
            if (!once(seen_source)) return bad("SOURCE given twice");
            // The accepted range runs from mirror_download to cdn_download as they are declared,
            // not from fixed numbers.
            if (!read_number(m, mirror_download, cdn_download, &a)) return bad("SOURCE must be 1..3");
            r.source_kind = a;
        } else if (key == "STARTED") {
            if (!once(seen_started)) return bad("STARTED given twice");
            std::string value;
            m.read_word(&value);
            if (!is_utc_stamp(value)) return bad("STARTED is no date of the form 2024-01-31T12:00:00Z");
            r.started = value;
        } else if (key == "CELLS") {
            if (!once(seen_cells)) return bad("CELLS given twice");
            // Only recorded here; the value is compared with the number of CELL lines after END
            // has been found.
            if (!read_number(m, 0, TILE_CELL_COUNT, &declared)) return bad("CELLS must be 0.." +
                                                                            std::to_string(TILE_CELL_COUNT));
        } else if (key == "CELL") {
            if (!read_number(m, 0, TILE_LON_CELLS - 1, &a) || !read_number(m, 0, TILE_LAT_CELLS - 1, &b))
                return bad("CELL needs a longitude cell 0..35 and a latitude cell 0..17");
            // Uses the same index as the writer. A cell that is already 1 means the same CELL line
            // appeared twice.
            int32_t& cell = r.grid[a * TILE_LAT_CELLS + b];
            if (cell) return bad("cell " + std::to_string(a) + " " + std::to_string(b) + " listed twice");
            cell = 1;
            ++listed;
        } else if (key == "END") {
            ended = true;
        } else {
            return bad("unknown keyword " + key.substr(0, 40));
        }
        // Every keyword except RELEASE must be followed only by blanks on its line.
        if (!line_done(m)) return bad("unexpected text after " + key);
    }
    if (!ended) {
        *problem = "no END line (the record is cut short)";
        return false;
    }
    // Missing fields are checked in a fixed order, and only the first missing one is reported.
    const char* missing = !seen_release ? "RELEASE" : !seen_os ? "PLATFORM" : !seen_source ? "SOURCE"
                        : !seen_started ? "STARTED" : !seen_cells ? "CELLS" : nullptr;
    if (missing) {
        *problem = std::string("no ") + missing + " line";
        return false;
    }
    // For example, CELLS 3 followed by two CELL lines fails with "CELLS says 3 but 2 are listed".
    if (declared != listed) {
        *problem = "CELLS says " + std::to_string(declared) + " but " + std::to_string(listed) + " are listed";
        return false;
    }
    *out = r;
    return true;
}

}  // namespace

// ===========================================================================
// [file]
// ===========================================================================

status_t save_resume_record(const std::string& install_dir, const ins_resume_record& record)
{
    const status_t code = FILE_write_all(resume_record_path(install_dir), format_resume_record(record));
    if (code)
        log_line(LOG_ERROR, "INS", "Cannot write the resume record %s: %s", resume_record_path(install_dir).c_str(),
                 get_error_message(code).c_str());
    else
        log_line(LOG_INFO, "INS", "Resume record %s: release %s, platform %d, %d scenery cells, started %s",
                 resume_record_path(install_dir).c_str(), record.release.c_str(), record.target_os,
                 resume_cell_count(record), record.started.c_str());
    return code;
}

// Returns RESUME_NONE when there is no record and RESUME_DAMAGED, with a warning log and *problem
// set, when there is one that cannot be used. Only for RESUME_OK is *record written.
int load_resume_record(const std::string& install_dir, ins_resume_record* record, std::string* problem)
{
    const std::string path = resume_record_path(install_dir);
    std::string why;
    auto damaged = [&](const std::string& text) {
        why = text;
        log_line(LOG_WARN, "INS", "The resume record %s is not usable: %s", path.c_str(), why.c_str());
        if (problem) *problem = why;
        return RESUME_DAMAGED;
    };
    // lstat first: a pipe in its place must never be opened (it would block),
    // and a link could point anywhere.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        // A path component that is not a folder also counts as no record rather than a damaged
        // one.
        if (errno == ENOENT || errno == ENOTDIR) return RESUME_NONE;
        return damaged(std::string("cannot be examined: ") + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return damaged("is not a regular file");
    // The size is checked against RESUME_RECORD_MAX_BYTES before anything is mapped, which bounds
    // the bytes read.
    if (st.st_size == 0) return damaged("is empty");
    if (st.st_size > RESUME_RECORD_MAX_BYTES)
        return damaged("is too large (" + std::to_string(static_cast<long long>(st.st_size)) +
                       " bytes; a record holds at most " + std::to_string(RESUME_RECORD_MAX_BYTES) + ")");
    xmap m(path);
    if (!m.loaded()) return damaged("cannot be read");
    // Control bytes other than newline, CR and tab are refused, and so is DEL; bytes of 0x80 and
    // above are accepted.
    for (const char* p = m.start; p < m.end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f)
            return damaged("holds a control byte at offset " + std::to_string(p - m.start));
    }
    static const int versions[] = {RESUME_RECORD_VERSION, 0};
    // Only a header carrying the current RESUME_RECORD_VERSION is accepted.
    if (m.check_file(XMAP_TEXT, versions, "RESUME", nullptr) == 0)
        return damaged("has no resume header (\"I\", \"" + std::to_string(RESUME_RECORD_VERSION) +
                       " version\", \"RESUME\")");
    ins_resume_record parsed;
    std::string parse_problem;
    if (!parse_body(m, &parsed, &parse_problem)) return damaged(parse_problem);
    *record = parsed;
    return RESUME_OK;
}

status_t remove_resume_record(const std::string& install_dir)
{
    const std::string path = resume_record_path(install_dir);
    // A record that is already gone counts as removed, so calling this a second time returns 0.
    if (unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return 0;
        const status_t code = system_status(errno);
        log_line(LOG_ERROR, "INS", "Cannot remove the resume record %s: %s", path.c_str(),
                 get_error_message(code).c_str());
        return code;
    }
    // Durable like the save: a record that came back after a power cut would
    // steer the next update by a finished job's selection.
    const int fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder is fsynced to make the unlink itself durable. If the folder cannot be opened,
    // this step is skipped without any error.
    if (fd >= 0) {
        fsync(fd);
        ::close(fd);
    }
    log_line(LOG_INFO, "INS", "Removed the resume record %s: the install is complete", path.c_str());
    return 0;
}

status_t set_aside_resume_record(const std::string& install_dir, std::string* aside_path)
{
    const std::string path = resume_record_path(install_dir);
    // The names tried are path.damaged, then path.damaged2 up to path.damaged99; a name that
    // already exists is skipped.
    for (int n = 1; n < 100; ++n) {
        const std::string aside = path + ".damaged" + (n > 1 ? std::to_string(n) : "");
        struct stat st {};
        if (lstat(aside.c_str(), &st) == 0) continue;
        // An lstat failure other than ENOENT means the name cannot be checked, so the search
        // stops.
        if (errno != ENOENT) break;
        if (rename(path.c_str(), aside.c_str()) != 0) {
            const status_t code = system_status(errno);
            log_line(LOG_ERROR, "INS", "Cannot set aside the damaged resume record %s: %s", path.c_str(),
                     get_error_message(code).c_str());
            return code;
        }
        log_line(LOG_WARN, "INS", "Set aside the damaged resume record %s as %s", path.c_str(), aside.c_str());
        if (aside_path) *aside_path = aside;
        return 0;
    }
    // Reached when all 99 names are taken or a lookup failed; the caller gets an EEXIST status.
    return system_status(EEXIST);
}

// Discs that would hang the installer, lead it off the disc, or leave the
// user with a wrong message: each gives a sentence back to the caller, and
// the engine never raises an alert of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "installer/ins_source.h"
#include "installer/test_job_fixture.h"
#include "rig/nginx_rig.h"
#include "services/alert.h"

namespace {

const std::string MANIFEST =
    "I\n1004 version\nINSTALLER\nFILE 0 0 0 0 0 0 1 1 0cc175b9c0f1b6a831c399e269772661 readme.txt\n";

struct optical_roots {
    explicit optical_roots(const std::string& roots) { setenv("SKYRELM_OPTICAL_ROOTS", roots.c_str(), 1); }
    ~optical_roots() { unsetenv("SKYRELM_OPTICAL_ROOTS"); }
};

// Counts the alerts that reach the message box while alive.
std::atomic<int> g_alerts{0};
struct alert_counter {
    alert_counter()
    {
        g_alerts = 0;
        alert_set_message_box([](const char*, const char*) { ++g_alerts; });
    }
    ~alert_counter() { alert_set_message_box(nullptr); }
};

// Runs fn in a child process (a load that hangs on a pipe cannot be woken
// reliably) and answers its text, or false when it had not ended after
// 30 s and was killed.
bool ends_without_hanging(const std::function<std::string()>& fn, std::string* out)
{
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t child = fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::string text = fn();
        const ssize_t w = ::write(fds[1], text.data(), text.size());
        _exit(w == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ::close(fds[0]);
        return false;
    }
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(DvdHostile, ManifestArchiveThatIsAPipeIsNeverOpened)
{
    rig::temp_dir dir("skyrelm-dvd");
    ASSERT_TRUE(rig::write_file(dir / "disc/dvd_version.txt", "I\n1000\nDVD\nVERSION v1\n"));
    ASSERT_EQ(mkdir((dir / "disc/v1").c_str(), 0755), 0);
    const std::string archive = dir / "disc/v1/directory.txt.zip";
    ASSERT_EQ(mkfifo(archive.c_str(), 0644), 0);
    ASSERT_TRUE(rig::write_file(dir / "temp/.keep", ""));
    optical_roots roots(dir / "disc");
    // The child answers "code alerts groups\nmessage".
    std::string answer;
    ASSERT_TRUE(ends_without_hanging(
        [&] {
            alert_counter alerts;
            ins_source source;
            std::string message;
            const int result = load_dvd_source(source, dir / "temp/", &message);
            return std::to_string(result) + " " + std::to_string(g_alerts.load()) + " " +
                   std::to_string(source.groups.size()) + "\n" + message;
        },
        &answer));
    EXPECT_EQ(answer.substr(0, answer.find('\n')), std::to_string(LOAD_UNREADABLE) + " 0 0") << answer;
    EXPECT_NE(answer.find(archive + " is not a regular file (named pipe)"), std::string::npos) << answer;
}

// A VERSION line is a path on the disc like any other: it may not climb out
// of the disc's root, start at the file system's, or hold a backslash. A
// sound manifest waits where each would lead, so following one would load.
TEST(DvdHostile, VersionLineLeavingTheDiscIsRefused)
{
    rig::temp_dir dir("skyrelm-dvd");
    const std::string root = dir / "mnt/disc/";
    ASSERT_TRUE(rig::write_zip(dir / "elsewhere/r1/directory.txt.zip", {{"directory.txt", MANIFEST}}));
    ASSERT_TRUE(rig::write_zip(root + "a/r1/directory.txt.zip", {{"directory.txt", MANIFEST}}));
    struct {
        std::string version;
        const char* reason;
    } cases[] = {
        {"../../elsewhere/r1", "\"..\""},
        {"a/../../../elsewhere/r1", "\"..\""},
        {dir / "elsewhere/r1", "absolute"},
        {"a\\..\\..\\..\\elsewhere\\r1", "backslash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(rig::write_file(root + "dvd_version.txt", "I\n1000\nDVD\nVERSION " + c.version + "\n"));
        rig::temp_dir temp("skyrelm-dvd-temp");
        optical_roots roots(root);
        alert_counter alerts;
        ins_source source;
        std::string message;
        EXPECT_EQ(load_dvd_source(source, temp.path(), &message), LOAD_BAD_VERSION_FILE);
        EXPECT_TRUE(source.groups.empty());
        EXPECT_TRUE(source.version_folder.empty());
        EXPECT_NE(message.find(root + "dvd_version.txt"), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_NE(message.find(c.version), std::string::npos) << message;
        EXPECT_FALSE(rig::path_exists(temp / "directory.txt"));
        EXPECT_EQ(g_alerts.load(), 0);
    }
}

// The folder VERSION names is missing, or holds no manifest archive: the
// message names what is missing and where it was looked for, and nothing
// is shown to the user from inside the engine.
TEST(DvdHostile, MissingVersionFolderOrArchiveIsNamed)
{
    rig::temp_dir dir("skyrelm-dvd");
    const std::string root = dir / "disc/";
    ASSERT_TRUE(rig::write_file(root + "dvd_version.txt", "I\n1000\nDVD\nVERSION 10.00r1\n"));
    rig::temp_dir temp("skyrelm-dvd-temp");
    optical_roots roots(root);
    struct {
        const char* name;
        bool folder;
        std::vector<std::string> parts;
    } cases[] = {
        {"no version folder", false, {root + "10.00r1/", root + "dvd_version.txt", "not on the disc"}},
        {"no archive in it", true, {root + "10.00r1/directory.txt.zip", "cannot be unpacked"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder) {
            ASSERT_EQ(mkdir((root + "10.00r1").c_str(), 0755), 0);
        }
        // A manifest left from an earlier load must not stand in.
        ASSERT_TRUE(rig::write_file(temp / "directory.txt", MANIFEST));
        alert_counter alerts;
        ins_source source;
        std::string message;
        EXPECT_EQ(load_dvd_source(source, temp.path(), &message), LOAD_UNREADABLE);
        EXPECT_TRUE(source.groups.empty());
        for (const std::string& part : c.parts) EXPECT_NE(message.find(part), std::string::npos) << message;
        EXPECT_EQ(message.find("is empty"), std::string::npos) << message;
        EXPECT_EQ(g_alerts.load(), 0);
    }
}

// Payloads cut short on the disc: the job retries them and then fails with a
// sentence about the disc; it never says it waits for servers, which a
// disc does not have.
TEST(DvdHostile, PayloadCutShortOnTheDiscIsTheDiscsFault)
{
    using namespace jobfix;
    release rel;
    ASSERT_TRUE(rel.publish(small_product(6), small_rules(), 1));
    rig::temp_dir temp("dvd-temp");
    ins_source src;
    std::string message;
    {
        optical_roots roots(rel.pub() + "disc1");
        ASSERT_EQ(load_dvd_source(src, temp.path(), &message), LOAD_OK) << message;
    }
    mark_needed(src, rel.install());
    struct {
        const char* name;
        std::string payload;  // relative to the version folder
        const char* words;
    } cases[] = {
        {"a zip cut short", "Aircraft/part 0/file2.acf.zip", "cannot be unpacked"},
        {"a plain file cut short", "readme.txt", "readme.txt read from the disc has corrupt contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload = src.dvd_root + src.version_folder + "/" + c.payload;
        const std::string saved = rig::read_file(payload);
        ASSERT_GT(saved.size(), 10u);
        ASSERT_TRUE(rig::write_file(payload, saved.substr(0, saved.size() / 2)));
        ins_job_config cfg;
        cfg.source = &src;
        cfg.install_dir = rel.install();
        ins_job job(cfg);
        int next_submit = 0, next_done = 0;
        const drive_result d = drive(job, &next_submit, &next_done, 0, 30000);
        ASSERT_TRUE(rig::write_file(payload, saved));
        EXPECT_FALSE(d.saw_paused);
        ASSERT_EQ(d.result, STEP_FAILED) << job.error_sentence();
        EXPECT_GE(job.bad_download_retries, 1);
        const std::string sentence = job.error_sentence();
        EXPECT_NE(sentence.find(c.words), std::string::npos) << sentence;
        EXPECT_NE(sentence.find("disc may be damaged"), std::string::npos) << sentence;
        EXPECT_EQ(sentence.find("downloaded"), std::string::npos) << sentence;
        EXPECT_EQ(sentence.find("mirror"), std::string::npos) << sentence;
        job.cancel();
        EXPECT_TRUE(check_intact(src, rel.install()));
    }
}

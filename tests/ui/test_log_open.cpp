// Opening the log file: what is planted at its path (links, hard links,
// pipes, another user's file) is never emptied or written; a log another
// process holds is left alone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rig/nginx_rig.h"
#include "services/hl_log.h"

namespace {

// Each test gets its own temporary folder. log is the path handed to log_start. victim is a file
// that a planted link can point at, so any write made through the link would show up in it.
struct log_open_test : ::testing::Test {
    rig::temp_dir tmp{"skyrelm_logopen"};
    std::string log = tmp.path() + "skyrelm-cli.log", victim = tmp.path() + "victim.txt";
    // Closing in TearDown means a test that opened the log, or stopped at a failed ASSERT, leaves
    // no open log behind for the next test.
    void TearDown() override { log_close(); }
};

}  // namespace

TEST_F(log_open_test, PlantedThingsAreNeitherEmptiedNorWritten)
{
    // Each row names a thing to plant at the log path, and plant returns whether the planting
    // worked. root_only marks the row that changes a file's owner, which an unprivileged process
    // cannot do, so that row is skipped unless running as root.
    struct row {
        const char* what;
        std::function<bool()> plant;
        bool root_only;
    };
    const row rows[] = {
        {"link to the user's file", [&] { return symlink(victim.c_str(), log.c_str()) == 0; }, false},
        {"hard link to the user's file", [&] { return link(victim.c_str(), log.c_str()) == 0; }, false},
        {"another user's file", [&] {
             return rig::write_file(log, "theirs\n") && chown(log.c_str(), 65534, 65534) == 0;
         }, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.root_only && geteuid() != 0) continue;
        // This clears whatever the previous row planted. On the first row there is nothing to
        // remove, so the result is not checked.
        unlink(log.c_str());
        ASSERT_TRUE(rig::write_file(victim, "precious\n"));
        ASSERT_TRUE(r.plant());
        // The contents are read after planting, so the last check compares against whatever the
        // planted path showed before log_start ran, whether it is a link, a hard link or a foreign
        // file.
        const std::string before = rig::read_file(log);
        std::string why;
        log_start(log, &why);
        EXPECT_FALSE(log_is_open());
        // Refusing the open is not enough: the reason handed back must also name the log path.
        EXPECT_NE(why.find(log), std::string::npos) << why;
        // A line is logged after the refused start to show that log_line and log_close write
        // nothing anywhere, neither into the victim nor into the planted path.
        log_line(LOG_ERROR, "INS", "written through");
        log_close();
        EXPECT_EQ(rig::read_file(victim), "precious\n");
        EXPECT_EQ(rig::read_file(log), before);
    }
}

TEST_F(log_open_test, PipeWithAReaderIsNotUsed)
{
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    // O_NONBLOCK lets the reader open the FIFO without waiting for a writer. Holding it open gives
    // the pipe a reader, which is the case under test.
    const int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    log_start(log);
    EXPECT_FALSE(log_is_open());
    log_line(LOG_ERROR, "INS", "into the pipe");
    log_close();
    char c;
    // read returns 0 when no writer is left and -1 when nothing is waiting, so either result means
    // no byte was sent down the pipe.
    EXPECT_LE(read(reader, &c, 1), 0) << "nothing reached the pipe";
    close(reader);
}

TEST_F(log_open_test, OwnFileIsEmptiedAndNewOnesArePrivate)
{
    ASSERT_TRUE(rig::write_file(log, "last run\n"));
    EXPECT_EQ(log_start(log), LOG_OPENED);
    log_line(LOG_INFO, "INS", "this run");
    log_close();
    // The earlier contents must be gone, and the new line must appear in the "I/INS: text" form.
    EXPECT_EQ(rig::read_file(log).find("last run"), std::string::npos);
    EXPECT_NE(rig::read_file(log).find("I/INS: this run\n"), std::string::npos);

    const std::string fresh = tmp.path() + "fresh.log";
    EXPECT_EQ(log_start(fresh), LOG_OPENED);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // Masking with 077 keeps only the group and other permission bits, so a result of zero means
    // only the owner has access to a newly created log.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(log_open_test, LogHeldByAnotherRunIsLeftAlone)
{
    ASSERT_TRUE(rig::write_file(log, "the other run's lines\n"));
    const int other = open(log.c_str(), O_RDONLY);  // a separate open file: another holder to flock
    ASSERT_GE(other, 0);
    // The exclusive lock held through this descriptor stands in for another run holding the log.
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    std::string why;
    EXPECT_EQ(log_start(log, &why), LOG_OPEN_BUSY);
    EXPECT_FALSE(log_is_open());
    log_close();
    EXPECT_EQ(rig::read_file(log), "the other run's lines\n");
    close(other);
    // Closing the other descriptor releases its lock, so the same path now opens.
    EXPECT_EQ(log_start(log), LOG_OPENED);
}

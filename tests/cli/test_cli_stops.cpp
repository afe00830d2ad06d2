// skyrelm-cli where a run starts and stops: its private temporary folder,
// the resume record a new install writes before its first file, a new
// install that finds no server, and Ctrl-C in the middle of an update.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "installer/ins_md5.h"
#include "installer/ins_resume.h"
#include "installer/ins_source.h"

namespace {

struct cli_stops : clifix::cli_rig {
    // Every file of the version's manifest: path -> MD5.
    std::map<std::string, std::string> manifest(const std::string& version) const
    {
        ins_source source;
        EXPECT_EQ(load_directory_manifest(mirrors->version_dir(version) + "directory.txt", source, mirror_download), 0);
        std::map<std::string, std::string> files;
        for (const ins_file_group& g : source.groups)
            if (g.current().signature != "GONE") files[g.current().path] = g.current().signature;
        return files;
    }
};

// Files below root other than the lock and the resume record (and the
// record's file beside it while it is written).
std::vector<std::string> files_written(const std::string& root)
{
    std::vector<std::string> written;
    for (const std::string& p : rig::list_tree(root))
        if (p.back() != '/' && p != ".skyrelm-lock" && p.rfind(RESUME_RECORD_NAME, 0) != 0) written.push_back(p);
    return written;
}

}  // namespace

// While a run works, its temporary files are in a folder of its own in
// TMPDIR, named after its process, that only its user may enter; it goes
// when the run ends.
TEST_F(cli_stops, TemporaryFolderIsPrivateAndGoesAtTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(start_mirrors(1));
    ASSERT_NO_FATAL_FAILURE(publish(clifix::release(1)));
    set_all_faults(rig::mirror_fault::slow_body);
    const std::string out = tmp.path() + "out.txt";
    clifix::run_guard run{start_run({"install", install, "--scenery=none"}, out)};
    ASSERT_GT(run.pid, 0);
    const std::string prefix = "skyrelm-cli-" + std::to_string(run.pid) + "-";
    std::string folder;
    ASSERT_TRUE(rig::poll_until([&] {
        for (const std::string& p : temp_leftovers())
            if (p.rfind(prefix, 0) == 0 && p.back() == '/' && p.find('/') == p.size() - 1) folder = temp + p;
        return !folder.empty();
    }, 60)) << rig::read_file(out);
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    EXPECT_EQ(st.st_uid, geteuid());

    set_all_faults(rig::mirror_fault::none);
    EXPECT_EQ(run.wait(), 0) << rig::read_file(out);
    EXPECT_EQ(temp_leftovers(), std::vector<std::string>{}) << rig::read_file(out);
}

// The record of what a new install was asked to do is in the folder before
// the first file of the release is; it names the release, the platform and
// the source, and it goes once the install is complete.
TEST_F(cli_stops, ResumeRecordComesBeforeTheFirstFile)
{
    ASSERT_NO_FATAL_FAILURE(start_mirrors(1));
    ASSERT_NO_FATAL_FAILURE(publish(clifix::release(1)));
    set_all_faults(rig::mirror_fault::slow_body);
    const std::string out = tmp.path() + "out.txt";
    clifix::run_guard run{start_run({"install", install, "--scenery=none"}, out)};
    ASSERT_GT(run.pid, 0);
    std::vector<std::string> first;
    bool record_there = false;
    ASSERT_TRUE(rig::poll_until([&] {
        // Looked at in this order, a file seen proves the record was there
        // before it.
        first = files_written(install);
        record_there = rig::path_exists(resume_record_path(install));
        return !first.empty();
    }, 60, 2)) << rig::read_file(out);
    EXPECT_TRUE(record_there) << first.front() << " came before the resume record";

    ins_resume_record record;
    std::string problem;
    ASSERT_EQ(load_resume_record(install, &record, &problem), RESUME_OK) << problem;
    EXPECT_EQ(record.release, versions.back());
    EXPECT_EQ(record.target_os, 3);
    EXPECT_EQ(record.source_kind, mirror_download);
    EXPECT_EQ(resume_cell_count(record), 0);  // --scenery=none
    EXPECT_EQ(record.started.size(), 20u) << record.started;

    set_all_faults(rig::mirror_fault::none);
    EXPECT_EQ(run.wait(), 0) << rig::read_file(out);
    EXPECT_FALSE(rig::path_exists(resume_record_path(install)));
    EXPECT_FALSE(files_written(install).empty());
}

// A new install that stops because no server can give it the release takes
// away the folder it made, and leaves nothing in TMPDIR.
TEST_F(cli_stops, InstallWithoutAServerTakesAwayWhatItMade)
{
    ASSERT_NO_FATAL_FAILURE(start_mirrors(2));
    ASSERT_NO_FATAL_FAILURE(publish(clifix::release(1, 20000)));
    const std::string parent = tmp.path() + "games/", target = parent + "Skyrelm 10/";
    ASSERT_TRUE(rig::write_file(parent + "keep.txt", "the user's\n"));
    struct row {
        const char* name;
        std::function<void()> fault;
        std::string says;
    } rows[] = {
        {"the lookup server refuses connections",
         [&] { env[0] = "SKYRELM_LOOKUP_URL=http://127.0.0.1:" + std::to_string(rig::free_port()); }, "server"},
        {"the lookup server answers 503", [&] { mirrors->set_lookup_fault(rig::mirror_fault::unavailable); },
         "503"},
        {"every mirror closes its connections",
         [&] { set_all_faults(rig::mirror_fault::closed_connection); }, "server"},
    };
    const std::vector<std::string> sound_env = env;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        env = sound_env;
        mirrors->set_lookup_fault(rig::mirror_fault::none);
        set_all_faults(rig::mirror_fault::none);
        r.fault();
        const rig::run_result result = rig::run_cli(env, {"install", target, "--scenery=none"});
        EXPECT_EQ(result.code, 1) << result.out;
        EXPECT_NE(result.out.find(r.says), std::string::npos) << result.out;
        EXPECT_EQ(rig::list_tree(parent), std::vector<std::string>{"keep.txt"}) << result.out;
        EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
    }
    // With the servers back, the same command installs.
    env = sound_env;
    mirrors->set_lookup_fault(rig::mirror_fault::none);
    set_all_faults(rig::mirror_fault::none);
    const rig::run_result result = rig::run_cli(env, {"install", target, "--scenery=none"});
    EXPECT_EQ(result.code, 0) << result.out;
}

// Ctrl-C while an update replaces files: the run says it cancels and ends
// with exit code 4; every file of the install is then whole, as one release
// or the other has it, no part file is left, and the temporary folder is
// gone. The next update finishes the job.
TEST_F(cli_stops, CtrlCDuringAnUpdateLeavesOnlyWholeFiles)
{
    ASSERT_NO_FATAL_FAILURE(start_mirrors(2, "64k"));
    ASSERT_NO_FATAL_FAILURE(publish(clifix::release(1)));
    ASSERT_EQ(rig::run_cli(env, {"install", install, "--scenery=none"}).code, 0);
    ASSERT_NO_FATAL_FAILURE(publish(clifix::release(2)));
    set_all_faults(rig::mirror_fault::slow_body);

    const std::string out = tmp.path() + "out.txt";
    clifix::run_guard run{start_run({"update", install, "--modified=keep"}, out)};
    ASSERT_GT(run.pid, 0);
    // A payload of release 2 has been sent whole: the update is under way;
    // the large files take seconds more.
    ASSERT_TRUE(rig::poll_until([&] { return payloads_served(versions.back()) > 0; }, 60)) << rig::read_file(out);
    ASSERT_EQ(kill(run.pid, SIGINT), 0);
    EXPECT_EQ(run.wait(), 4) << rig::read_file(out);
    EXPECT_NE(rig::read_file(out).find("Cancelling..."), std::string::npos) << rig::read_file(out);

    const auto r1 = manifest(versions.front()), r2 = manifest(versions.back());
    int from_1 = 0, from_2 = 0;
    for (const auto& [path, md5_2] : r2) {
        if (!rig::path_exists(install + path)) continue;  // the tile: no scenery was asked for
        const std::string bytes = rig::read_file(install + path);
        const std::string md5 = ins_md5_hex(bytes.data(), bytes.size());
        const auto old = r1.find(path);
        EXPECT_TRUE(md5 == md5_2 || (old != r1.end() && md5 == old->second)) << path << " is neither release's file";
        from_1 += old != r1.end() && md5 == old->second;
        from_2 += md5 == md5_2;
    }
    ASSERT_GT(from_2, 0);
    ASSERT_GT(from_1, 0) << "every file was replaced before the interrupt: the case shows nothing";
    for (const std::string& p : rig::list_tree(install))
        EXPECT_EQ(p.find(".skyrelm-part"), std::string::npos) << p;
    EXPECT_EQ(rig::list_tree(install + ".skyrelm-spool/"), std::vector<std::string>{});
    EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});

    set_all_faults(rig::mirror_fault::none);
    const rig::run_result again = rig::run_cli(env, {"update", install, "--modified=keep"});
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_EQ(rig::run_cli(env, {"verify", install}).code, 0);
}

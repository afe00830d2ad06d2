// Too little memory for the worker threads: the job and the scan fail with
// a sentence that says so, and the process goes on. Each case runs in a
// child process whose address space is capped (setrlimit RLIMIT_AS, what
// `ulimit -v` sets) just above what it already uses, so the system refuses
// the threads' stacks as it would under a real limit.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "installer/ins_plan.h"
#include "installer/test_job_fixture.h"

namespace {

using namespace jobfix;

// Kilobytes of address space this process uses now.
long address_space_kb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long kb = 0;
        if (key == "VmSize:" && status >> kb) return kb;
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

// Caps this process's address space at what it uses plus headroom_kb.
bool cap_address_space(long headroom_kb)
{
    const long used = address_space_kb();
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(used + headroom_kb) * 1024;
    return used > 0 && setrlimit(RLIMIT_AS, &limit) == 0;
}

struct child_answer {
    int exit_code = -1;   // -1: a signal (an abort) ended it
    std::string result;   // its "RESULT: " line, without the word
    std::string output;   // all it printed
};

// Runs this test program again for the child test `name` (a fresh process:
// no thread stacks kept from earlier tests to reuse), with the environment
// entries given, and reads its RESULT line.
child_answer run_child(const std::string& name, const std::vector<std::string>& env, const rig::temp_dir& dir)
{
    char exe[4096] = {};
    child_answer a;
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return a;
    std::vector<std::string> args = {"/usr/bin/env"};
    for (const std::string& e : env) args.push_back(e);
    args.push_back(exe);
    args.push_back("--gtest_filter=low_memory_child." + name);
    const std::string out = dir / (name + ".out");
    const pid_t child = rig::spawn(args, out);
    if (child <= 0) return a;
    a.exit_code = rig::wait_child(child);
    a.output = rig::read_file(out);
    const size_t at = a.output.find("RESULT: ");
    if (at != std::string::npos) a.result = a.output.substr(at + 8, a.output.find("\nEND", at) - at - 8);
    return a;
}

}  // namespace

// Room for one thread stack (8 MiB by default) and a little more, not two.
constexpr long ONE_STACK_KB = 12 * 1024;

// The child halves: each caps its own address space, then works.
TEST(low_memory_child, job)
{
    const char* pub = std::getenv("SKYRELM_LOW_PUB");
    if (!pub) GTEST_SKIP() << "run by low_memory.job_without_room_for_its_threads_fails_with_a_sentence only";
    ins_source src;
    ASSERT_EQ(load_directory_manifest(std::string(pub) + "v1/directory.txt", src, mirror_download), LOAD_OK);
    src.version_folder = "v1";
    const std::string install = std::getenv("SKYRELM_LOW_INSTALL");
    mark_needed(src, install);
    ins_server_list list;
    list.servers = {server_at(std::getenv("SKYRELM_LOW_HOST"), "/", "mirror")};
    ASSERT_TRUE(cap_address_space(ONE_STACK_KB));
    ins_job job(job_config(&src, &list, install));
    int next_submit = 0, next_done = 0;
    const int r = job.step(&next_submit, -1, &next_done);
    std::printf("RESULT: %d %d %d\n%s\nEND\n", r, job.error(nullptr, false), job.built() ? 1 : 0,
                job.error_sentence().c_str());
}

TEST(low_memory_child, scan)
{
    const char* dir = std::getenv("SKYRELM_LOW_SCAN");
    if (!dir) GTEST_SKIP() << "run by low_memory.scan_without_room_for_its_threads_fails_with_a_sentence only";
    ins_source src;
    ins_file_group g;
    g.entries.resize(1);
    g.entries[0].path = "a.txt";
    g.entries[0].signature = md5_of("a");
    src.groups.push_back(g);
    ASSERT_TRUE(cap_address_space(ONE_STACK_KB / 3));
    scan_begin(dir, plan_scope(), src);
    int32_t next = 0;
    const int r = scan_step(next, false);
    std::string subject;
    const status_t code = scan_error(&subject);
    std::printf("RESULT: %d %d %d\n%s\nEND\n", r, code, scan_running() ? 1 : 0, subject.c_str());
}

TEST(low_memory, job_without_room_for_its_threads_fails_with_a_sentence)
{
    release rel;
    ASSERT_TRUE(rel.publish(small_product(2), small_rules()));
    rig::nginx_server mirror;
    ASSERT_TRUE(start_mirror(mirror, rel.pub()));
    ins_source src;
    ASSERT_TRUE(rel.load(&src));
    ASSERT_GT(mark_needed(src, rel.install()), 0);

    const child_answer a = run_child("job", {"SKYRELM_LOW_PUB=" + rel.pub(), "SKYRELM_LOW_INSTALL=" + rel.install(),
                                             "SKYRELM_LOW_HOST=" + mirror.host_port()}, rel.root);
    ASSERT_EQ(a.exit_code, 0) << a.output;
    EXPECT_EQ(a.result.substr(0, a.result.find('\n')),
              std::to_string(STEP_FAILED) + " " +
                  std::to_string(make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY)) + " 0")
        << a.output;
    EXPECT_NE(a.result.find("not enough memory to start the install's worker threads"), std::string::npos)
        << a.output;
    // Nothing of the chain is left in the install folder.
    EXPECT_TRUE(leftovers(rel.install()).empty());

    // The same job with the memory it needs installs everything.
    ins_server_list list;
    list.servers = {server_at(mirror.host_port(), "/", "mirror")};
    ins_job job(job_config(&src, &list, rel.install()));
    int next_submit = 0, next_done = 0;
    ASSERT_EQ(drive(job, &next_submit, &next_done, -1, 30000).result, STEP_FINISHED) << job.error_sentence();
    EXPECT_TRUE(check_install(src, rel.install()));
}

TEST(low_memory, scan_without_room_for_its_threads_fails_with_a_sentence)
{
    rig::temp_dir dir("skyrelm-low");
    ASSERT_TRUE(rig::write_file(dir / "a.txt", "a"));
    const child_answer a = run_child("scan", {"SKYRELM_LOW_SCAN=" + dir.path()}, dir);
    ASSERT_EQ(a.exit_code, 0) << a.output;
    EXPECT_EQ(a.result.substr(0, a.result.find('\n')),
              std::to_string(SCAN_FAILED) + " " +
                  std::to_string(make_status_code(STATUS_INSTALLER, ERR_OUT_OF_MEMORY)) + " 0")
        << a.output;
    EXPECT_NE(a.result.find("worker threads could not be started"), std::string::npos) << a.output;
}

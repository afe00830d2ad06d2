// Links and special files inside the install folder: readers never open a
// pipe, socket or device; the scan reports one without hanging; the writer
// and create_folders follow a folder link only when it and its target belong
// to the user; deletion reports what it could not do.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/FILE_ops.h"
#include "files/xmap.h"
#include "installer/ins_md5.h"
#include "installer/ins_plan.h"
#include "installer/ins_scan_stages.h"
#include "installer/ins_stages.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"

namespace {

const uid_t OTHER_UID = 65534;

std::string md5(const std::string& s) { return ins_md5_hex(s.data(), s.size()); }

// Runs fn on a thread of its own and answers whether it ended within the
// bound. A call still blocked then (an open of a pipe waits for a writer) is
// released by opening the pipe for writing, so the test can go on and fail.
bool ends_without_hanging(const std::string& fifo, const std::function<void()>& fn, int seconds = 30)
{
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done.store(true);
    });
    const bool in_time = rig::poll_until([&] { return done.load(); }, seconds, 10);
    while (!done.load()) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    worker.join();
    return in_time;
}

bool make_socket_file(const std::string& path)
{
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::copy(path.begin(), path.end(), addr.sun_path);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);  // the file stays
    return ok;
}

status_t installer_code(int value) { return make_status_code(STATUS_INSTALLER, value); }

bool is_fifo(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

void add_group(ins_source& src, const std::string& path, const std::string& signature)
{
    ins_file_group g;
    ins_file_entry e;
    e.path = path;
    e.signature = signature;
    e.download_kb = e.install_kb = 1;
    g.entries.push_back(e);
    src.groups.push_back(g);
}

struct links_test : ::testing::Test {
    rig::temp_dir tmp{"skyrelm_links"};
    std::string dir = tmp.path() + "Skyrelm/";
    std::string outside = tmp.path() + "outside/";
    ins_source src;
    plan_scope scope;  // base and tile files of this build's system
    void SetUp() override
    {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    }
    // A folder of the install replaced by a link to a folder outside it, the
    // link and/or its target given to another user.
    void link_folder(const std::string& rel, const std::string& target_name, bool foreign_link, bool foreign_target)
    {
        const std::string target = outside + target_name;
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        ASSERT_EQ(symlink(target.c_str(), (dir + rel).c_str()), 0);
        if (foreign_link) {
            ASSERT_EQ(lchown((dir + rel).c_str(), OTHER_UID, OTHER_UID), 0);
        }
        if (foreign_target) {
            ASSERT_EQ(chown(target.c_str(), OTHER_UID, OTHER_UID), 0);
        }
    }
};

}  // namespace

// ---------------------------------------------------------------- readers

TEST(regular_files, readers_refuse_what_is_not_a_regular_file)
{
    rig::temp_dir tmp("skyrelm_special");
    const std::string fifo = tmp / "pipe", sock = tmp / "socket", regular = tmp / "plain.txt";
    const std::string link = tmp / "link_to_plain";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_TRUE(make_socket_file(sock));
    ASSERT_TRUE(rig::write_file(regular, "contents"));
    ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);

    struct {
        std::string path;
        status_t expected;  // 0: read normally
    } cases[] = {
        {fifo, installer_code(ERR_NOT_REGULAR_PIPE)},
        {sock, installer_code(ERR_NOT_REGULAR_SOCKET)},
        {"/dev/null", installer_code(ERR_NOT_REGULAR_DEVICE)},
        {link, 0},  // a link to a regular file is read through
    };
    for (const auto& c : cases) {
        std::vector<char> bytes;
        std::string hex;
        status_t read_all = -1, digest = -1, copy = -1;
        bool mapped = false;
        const bool in_time = ends_without_hanging(fifo, [&] {
            read_all = FILE_read_all(c.path, bytes);
            digest = ins_md5_file(c.path, &hex);
            copy = FILE_copy_file(c.path, tmp / "copy");
            mapped = xmap(c.path).loaded();
        });
        EXPECT_TRUE(in_time) << c.path;
        EXPECT_EQ(read_all, c.expected) << c.path;
        EXPECT_EQ(digest, c.expected) << c.path;
        EXPECT_EQ(copy, c.expected) << c.path;
        EXPECT_EQ(mapped, c.expected == 0) << c.path;
        if (c.expected == 0) {
            EXPECT_EQ(hex, md5("contents"));
        }
    }
    EXPECT_TRUE(is_fifo(fifo));
    EXPECT_EQ(FILE_error_text(installer_code(ERR_NOT_REGULAR_PIPE), fifo),
              fifo + " is not a regular file (named pipe); it was neither read nor replaced");
}

TEST_F(links_test, dvd_reader_refuses_a_pipe_on_the_disc)
{
    const std::string payload = outside + "payload.zip";
    ASSERT_EQ(mkfifo(payload.c_str(), 0644), 0);
    add_group(src, "a.dll", md5("a"));
    UTL_fifo requests(4), encoded(4);
    ins_byte_budget budget(1 << 20, 1 << 20, 1 << 20, dir + INS_SPOOL_FOLDER);
    ins_stage_env env;
    env.source = &src;
    env.install_dir = dir;
    env.budget = &budget;
    std::unique_ptr<ins_encoded_file> out;
    const bool in_time = ends_without_hanging(payload, [&] {
        ins_dvd_reader reader(&requests, &encoded, env);
        auto* req = new ins_req_file;
        req->files = {0};
        req->payload_path = payload;
        requests.push(req, 0);
        ins_encoded_file* r = nullptr;
        if (encoded.pop(&r, UTL_INFINITE)) out.reset(r);
    });
    EXPECT_TRUE(in_time);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error.code, installer_code(ERR_NOT_REGULAR_PIPE));
    EXPECT_EQ(out->error.subject, payload);
}

// ---------------------------------------------------------------- scan and plan

TEST_F(links_test, scan_reports_a_pipe_without_opening_it_and_the_plan_does_not_keep_it_quietly)
{
    ASSERT_TRUE(rig::write_file(dir + "Resources/good.txt", "good"));
    ASSERT_EQ(mkfifo((dir + "Resources/a.dll").c_str(), 0644), 0);
    add_group(src, "Resources/good.txt", md5("good"));
    add_group(src, "Resources/a.dll", md5("a"));

    int result = -1;
    const bool in_time = ends_without_hanging(dir + "Resources/a.dll", [&] {
        scan_begin(dir, scope, src);
        int32_t next = 0;
        while ((result = scan_step(next, false)) == SCAN_RUNNING) usleep(500);
    });
    ASSERT_TRUE(in_time);
    ASSERT_EQ(result, SCAN_DONE);
    EXPECT_EQ(src.groups[0].current().have_signature, md5("good"));
    EXPECT_EQ(src.groups[1].current().have_signature, SIGNATURE_SPECIAL);
    EXPECT_EQ(src.groups[1].current().verified, 0);

    // Not a user's edit to ask about or keep: it goes to the writer, which
    // refuses it by its path.
    struct never_asked : ins_plan_question {
        int asked = 0;
        int ask(const std::string&, bool) override { return ++asked, ANSWER_KEEP; }
    } question;
    EXPECT_EQ(build_plan(dir, scope, &question, src), 1);
    EXPECT_EQ(question.asked, 0);
    EXPECT_EQ(src.groups[1].current().install_mark, 1);
    EXPECT_TRUE(is_fifo(dir + "Resources/a.dll"));
}

// ---------------------------------------------------------------- writing through links

TEST_F(links_test, create_folders_follows_only_links_of_this_user)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    link_folder("own", "own_target", false, false);
    link_folder("foreign", "foreign_target", true, false);
    link_folder("to_foreign", "foreign_owned", false, true);
    struct {
        std::string file;
        status_t expected;
        std::string refused;    // folder named on refusal
        std::string must_not;   // made outside the install folder only when followed
    } cases[] = {
        {"own/new/a.dll", 0, "", ""},
        {"foreign/new/a.dll", installer_code(ERR_FOREIGN_LINK), dir + "foreign", outside + "foreign_target/new"},
        {"to_foreign/new/a.dll", installer_code(ERR_LINK_TO_FOREIGN), dir + "to_foreign",
         outside + "foreign_owned/new"},
    };
    for (const auto& c : cases) {
        ins_source one;
        add_group(one, c.file, md5("x"));
        one.groups[0].current().install_mark = 1;
        std::string failed;
        EXPECT_EQ(create_folders(dir, scope, one, &failed), c.expected) << c.file;
        EXPECT_EQ(failed, c.refused) << c.file;
        if (!c.must_not.empty()) {
            EXPECT_FALSE(rig::path_exists(c.must_not)) << c.file;
        }
    }
    EXPECT_TRUE(rig::path_exists(outside + "own_target/new"));
}

TEST_F(links_test, writer_follows_own_folder_links_replaces_file_links_and_refuses_the_rest)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    link_folder("own", "own_target", false, false);
    link_folder("foreign", "foreign_target", true, false);
    link_folder("to_foreign", "foreign_owned", false, true);
    ASSERT_TRUE(rig::write_file(outside + "foreign_target/a.dll", "old"));
    ASSERT_TRUE(rig::write_file(outside + "foreign_owned/a.dll", "old"));
    ASSERT_TRUE(rig::write_file(outside + "precious.txt", "precious"));
    ASSERT_EQ(symlink((outside + "precious.txt").c_str(), (dir + "file_link.txt").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "pipe.dll").c_str(), 0644), 0);

    struct {
        std::string file;
        status_t expected;
        std::string subject;
    } cases[] = {
        {"own/a.dll", 0, ""},
        {"foreign/a.dll", installer_code(ERR_FOREIGN_LINK), dir + "foreign"},
        {"to_foreign/a.dll", installer_code(ERR_LINK_TO_FOREIGN), dir + "to_foreign"},
        {"file_link.txt", 0, ""},
        {"pipe.dll", installer_code(ERR_NOT_REGULAR_PIPE), dir + "pipe.dll"},
    };
    for (const auto& c : cases) add_group(src, c.file, md5("new"));

    UTL_fifo decoded(8), results(8);
    ins_byte_budget budget(1 << 20, 1 << 20, 1 << 20, dir + INS_SPOOL_FOLDER);
    ins_stage_env env;
    env.source = &src;
    env.install_dir = dir;
    env.budget = &budget;
    auto* in = new ins_decoded_file;
    for (size_t i = 0; i < src.groups.size(); ++i) {
        ins_decoded_entry e;
        e.group = static_cast<int32_t>(i);
        ASSERT_TRUE(e.data.reserve(&budget, 3));
        e.data.append("new", 3);
        in->files.push_back(e.group);
        in->entries.push_back(std::move(e));
    }
    std::unique_ptr<ins_file_result> out;
    {
        ins_hd_writer writer(&decoded, &results, env);
        ASSERT_TRUE(decoded.push(in, 0));
        ins_file_result* r = nullptr;
        ASSERT_TRUE(results.pop(&r, 30000));
        out.reset(r);
    }
    ASSERT_EQ(out->results.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(out->results[i].error.code, cases[i].expected) << cases[i].file;
        if (cases[i].expected) {
            EXPECT_EQ(out->results[i].error.subject, cases[i].subject) << cases[i].file;
        }
    }
    EXPECT_EQ(rig::read_file(outside + "own_target/a.dll"), "new");
    EXPECT_EQ(rig::read_file(outside + "foreign_target/a.dll"), "old");
    EXPECT_EQ(rig::read_file(outside + "foreign_owned/a.dll"), "old");
    // The link itself was replaced by the file; what it pointed at is untouched.
    EXPECT_EQ(rig::read_file(outside + "precious.txt"), "precious");
    struct stat st {};
    ASSERT_EQ(lstat((dir + "file_link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(rig::read_file(dir + "file_link.txt"), "new");
    EXPECT_TRUE(is_fifo(dir + "pipe.dll"));
}

// ---------------------------------------------------------------- deletion

TEST_F(links_test, delete_unwanted_reports_what_it_could_not_delete)
{
    ASSERT_TRUE(rig::write_file(dir + "a/gone.txt", "1"));
    link_folder("linked", "linked_target", false, false);
    ASSERT_TRUE(rig::write_file(outside + "linked_target/gone.txt", "2"));
    add_group(src, "a/gone.txt", SIGNATURE_GONE);
    add_group(src, "linked/gone.txt", SIGNATURE_GONE);
    add_group(src, "never/there.txt", SIGNATURE_GONE);  // already gone: neither done nor failed
    for (ins_file_group& g : src.groups) {
        g.current().delete_mark = 1;
        g.current().have_signature = md5("1");
    }
    const ins_delete_report report = delete_unwanted(dir, src);
    EXPECT_EQ(report.deleted, 1);
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.failed[0].path, dir + "linked/gone.txt");
    EXPECT_NE(report.failed[0].reason.find("symbolic link"), std::string::npos) << report.failed[0].reason;
    EXPECT_TRUE(rig::path_exists(outside + "linked_target/gone.txt"));
    // What stayed on disk keeps its signature for the next plan.
    EXPECT_EQ(src.groups[0].current().have_signature, SIGNATURE_NONE);
    EXPECT_EQ(src.groups[1].current().have_signature, md5("1"));
}

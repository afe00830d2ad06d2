// The install chain's stages against a real nginx and real files: URL rules,
// plain, zip and folder-archive payloads, digest checks, HTTP and transfer
// failures, the stall time-out, the byte budget and the atomic writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>

#include "files/FILE_ops.h"
#include "installer/ins_md5.h"
#include "installer/ins_stages.h"
#include "rig/nginx_rig.h"
#include "rig/toolkit.h"
#include "sockets/UTL_http.h"

namespace {

std::string md5_of(const std::string& s) { return ins_md5_hex(s.data(), s.size()); }

// Adds a one-entry group whose signature is the MD5 of the expected contents and whose sizes are
// that length in KiB. It returns the group's index, which requests use as the file number; src is
// fresh in each test, so indices count from 0.
int add_group(ins_source& src, const std::string& path, int packaging, const std::string& content)
{
    ins_file_group g;
    ins_file_entry e;
    e.path = path;
    e.packaging = packaging;
    e.signature = md5_of(content);
    e.download_kb = static_cast<float>(content.size()) / 1024.0f;
    e.install_kb = static_cast<float>(content.size()) / 1024.0f;
    e.install_mark = 1;
    g.entries.push_back(e);
    src.groups.push_back(g);
    return static_cast<int>(src.groups.size()) - 1;
}

// Queues of the job's capacities and the stages between them.
struct chain {
    // requests feeds the reader, encoded links the reader to the decompressor, decoded links the
    // decompressor to the writer, and results collects the writer's records.
    UTL_fifo requests{400}, encoded{400}, decoded{32}, results{32};
    // The stages reach the budget and the source only through env's raw pointers, so both must
    // outlive the stages.
    std::unique_ptr<ins_byte_budget> budget;
    ins_stage_env env;
    std::unique_ptr<ins_url_reader> net;
    std::unique_ptr<ins_dvd_reader> dvd;
    std::unique_ptr<ins_decompressor> unzip;
    std::unique_ptr<ins_hd_writer> writer;

    // By default 64 MiB may be held in memory, 16 MiB per item, with 1 << 40 bytes of spool; the
    // spill tests lower the first two.
    chain(ins_source& src, const std::string& install_dir, const std::string& base_url,
          ins_net_options options = ins_net_options(), int64_t memory = 64 << 20, int64_t item = 16 << 20,
          int64_t spool = 1LL << 40)
    {
        // The spool folder is made under the install folder, where the budget's spool paths lie.
        // The result of mkdir is not checked, so a folder left by an earlier case does no harm.
        mkdir((install_dir + INS_SPOOL_FOLDER).c_str(), 0755);
        budget.reset(new ins_byte_budget(memory, item, spool, install_dir + INS_SPOOL_FOLDER));
        env.source = &src;
        env.install_dir = install_dir;
        env.budget = budget.get();
        // A base of DVD selects the disc reader; any other base builds the URL reader, so exactly
        // one of dvd and net is set.
        if (base_url == "DVD") dvd.reset(new ins_dvd_reader(&requests, &encoded, env));
        else net.reset(new ins_url_reader(&requests, &encoded, base_url, env, options));
        unzip.reset(new ins_decompressor(&encoded, &decoded, env, 2));
        writer.reset(new ins_hd_writer(&decoded, &results, env));
    }
    // The stages are released from the reader to the writer before results is drained. The queued
    // records are raw pointers that this destructor deletes.
    ~chain()
    {
        dvd.reset();
        net.reset();
        unzip.reset();
        writer.reset();
        ins_file_result* r = nullptr;
        while (results.pop(&r, 0)) delete r;
    }
    // Sends one request and waits up to 30000 for its one record, which the caller then owns. If
    // nothing arrives, the expectation fails and the returned pointer is empty.
    std::unique_ptr<ins_file_result> run(std::vector<int32_t> files, const std::string& payload_path)
    {
        auto* req = new ins_req_file;
        req->files = std::move(files);
        req->payload_path = payload_path;
        EXPECT_TRUE(requests.push(req, 0));
        ins_file_result* r = nullptr;
        EXPECT_TRUE(results.pop(&r, 30000));
        return std::unique_ptr<ins_file_result>(r);
    }
};

// Wraps a libcurl result code as a status: 52 is its empty-reply error, 47 is too many redirects
// and 28 is a time-out.
status_t curl_code(int v) { return make_status_code(STATUS_CURL, v); }

class stages_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Builds one document tree under v1/ for the whole suite. trunc.txt.zip is the first 60
        // bytes of solo.txt.zip, too short to open as an archive.
        s_docs = new rig::temp_dir("stage-docs");
        const std::string v = s_docs->path() + "v1/";
        ASSERT_TRUE(rig::write_file(v + "plain.txt", "plain contents\n"));
        ASSERT_TRUE(rig::write_file(v + "my file.txt", "spaced name\n"));
        ASSERT_TRUE(rig::write_zip(v + "solo.txt.zip", {{"solo.txt", std::string(5000, 's')}}));
        ASSERT_TRUE(rig::write_zip(v + "Resources/plugins.zip",
                                   {{"a.dll", "alpha"}, {"b.dll", "beta"}, {"c.dll", "gamma"}}));
        ASSERT_TRUE(rig::write_zip(v + "short.zip", {{"a.dll", "alpha"}}));
        ASSERT_TRUE(rig::write_file(v + "trunc.txt.zip", rig::read_file(v + "solo.txt.zip").substr(0, 60)));
        std::string big;
        // About two megabytes of varied text, made of i * 7919 % 100003 joined by commas. The
        // spool and permission tests use it both raw and zipped.
        for (int i = 0; i < 300000; ++i) big += std::to_string(static_cast<long>(i) * 7919 % 100003) + ",";
        s_big = new std::string(big);
        ASSERT_TRUE(rig::write_file(v + "big.bin", big));
        ASSERT_TRUE(rig::write_zip(v + "bigz.bin.zip", {{"bigz.bin", big}}));
        s_nginx = new rig::nginx_server;
        rig::nginx_options o;
        o.doc_root = s_docs->path();
        // Requests under /busy/ get a 503; under /drop/, nginx's 444 closes the connection without
        // an answer.
        o.extra_locations = "location /busy/ { return 503; }\nlocation /drop/ { return 444; }\n";
        // /hop/N reaches v1/plain.txt after N + 1 redirections.
        o.extra_locations += "location = /hop/0 { return 302 /v1/plain.txt; }\n";
        // Each /hop/i points to /hop/i-1, so the chain ends at /hop/40.
        for (int i = 1; i <= 40; ++i)
            o.extra_locations += "location = /hop/" + std::to_string(i) + " { return 302 /hop/" +
                                 std::to_string(i - 1) + "; }\n";
        ASSERT_TRUE(s_nginx->start(o)) << s_nginx->last_error();
    }
    static void TearDownTestSuite()
    {
        delete s_nginx;
        delete s_docs;
        delete s_big;
    }
    // The server's root URL with its trailing slash, so payload paths such as v1/plain.txt append
    // directly.
    std::string base() const { return s_nginx->url("/"); }

    static rig::nginx_server* s_nginx;
    static rig::temp_dir* s_docs;
    static std::string* s_big;
    // Each test gets an empty destination and an empty source, so group indices and files never
    // carry over from another test.
    rig::temp_dir dest{"stage-dest"};
    ins_source src;
};
rig::nginx_server* stages_test::s_nginx = nullptr;
rig::temp_dir* stages_test::s_docs = nullptr;
std::string* stages_test::s_big = nullptr;

TEST(stage_urls, payload_paths_become_urls)
{
    struct {
        const char* base;
        const char* path;
        const char* url;
    } cases[] = {
        {"http://m/pub/", "v1/a.txt", "http://m/pub/v1/a.txt"},
        {"http://m/pub/", "v1/my file.txt", "http://m/pub/v1/my%20file.txt"},
        {"http://m/pub/", "HTTP://other/x y.zip", "HTTP://other/x%20y.zip"},
        {"http://m/pub/", "https://other/x.zip", "https://other/x.zip"},
        {"", "v1/a b c", "v1/a%20b%20c"},
    };
    for (const auto& c : cases) EXPECT_EQ(ins_url_reader::make_url(c.base, c.path), c.url) << c.path;
}

TEST_F(stages_test, plain_zip_and_folder_payloads_are_installed_and_verified)
{
    const int plain = add_group(src, "plain.txt", PACK_PLAIN, "plain contents\n");
    const int spaced = add_group(src, "my file.txt", PACK_PLAIN, "spaced name\n");
    const int solo = add_group(src, "solo.txt", PACK_ZIP_FILE, std::string(5000, 's'));
    const int a = add_group(src, "Resources/plugins/a.dll", PACK_ZIP_FOLDER, "alpha");
    const int c = add_group(src, "Resources/plugins/c.dll", PACK_ZIP_FOLDER, "gamma");
    // The writer does not create folders (see the missing-folder test), so the plugin folder is
    // made first.
    ASSERT_EQ(mkdir((dest.path() + "Resources").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest.path() + "Resources/plugins").c_str(), 0755), 0);
    chain ch(src, dest.path(), base());

    auto r = ch.run({plain}, "v1/plain.txt");
    ASSERT_EQ(r->results.size(), 1u);
    EXPECT_EQ(r->results[0].error.code, 0);
    EXPECT_EQ(rig::read_file(dest / "plain.txt"), "plain contents\n");
    // A matching digest marks the entry verified and records the digest found as have_signature.
    EXPECT_EQ(src.groups[plain].current().verified, 1);
    EXPECT_EQ(src.groups[plain].current().have_signature, src.groups[plain].current().signature);

    r = ch.run({spaced}, "v1/my file.txt");
    EXPECT_EQ(r->error.code, 0);
    EXPECT_EQ(rig::read_file(dest / "my file.txt"), "spaced name\n");

    r = ch.run({solo}, "v1/solo.txt.zip");
    EXPECT_EQ(r->error.code, 0);
    EXPECT_EQ(rig::read_file(dest / "solo.txt"), std::string(5000, 's'));

    // Two of the folder's three files are wanted: exactly those are written.
    r = ch.run({a, c}, "v1/Resources/plugins.zip");
    EXPECT_EQ(r->error.code, 0);
    ASSERT_EQ(r->results.size(), 2u);
    EXPECT_EQ(rig::read_file(dest / "Resources/plugins/a.dll"), "alpha");
    EXPECT_EQ(rig::read_file(dest / "Resources/plugins/c.dll"), "gamma");
    EXPECT_FALSE(rig::path_exists(dest / "Resources/plugins/b.dll"));
    // Four runs make four transfers, and the rate is non-zero once data has moved.
    EXPECT_EQ(ch.net->stats().count, 4);
    EXPECT_GT(ch.net->rate(), 0.0f);
}

TEST_F(stages_test, failures_travel_in_the_record_and_leave_the_old_file)
{
    // Each case: the payload, what the request names, and the error expected.
    const int g = add_group(src, "solo.txt", PACK_ZIP_FILE, std::string(5000, 's'));
    // The server's plain.txt differs from this digest, so the transfer succeeds and only the
    // file's own record fails.
    const int bad = add_group(src, "plain.txt", PACK_PLAIN, "not what the server has");
    // short.zip holds only a.dll, so this member is not found.
    const int folder_b = add_group(src, "b.dll", PACK_ZIP_FOLDER, "beta");
    struct {
        int group;
        const char* payload;
        status_t payload_error;  // of the payload as a whole
        status_t file_error;     // of its one result; -1: no result at all
        const char* subject_prefix;
    } cases[] = {
        {g, "v1/missing.zip", make_status_code(STATUS_HTTP, 404), 0, "http://"},
        {g, "busy/solo.txt.zip", make_status_code(STATUS_HTTP, 503), 0, "http://"},
        {g, "drop/solo.txt.zip", curl_code(52), 0, "http://"},
        {g, "v1/trunc.txt.zip", make_status_code(STATUS_ZIP, ERR_ZIP_OPEN), -1, "http://"},
        {bad, "v1/plain.txt", 0, make_status_code(STATUS_INSTALLER, ERR_CORRUPT_CONTENTS), "plain.txt-"},
        {folder_b, "v1/short.zip", 0, -1, ""},  // the member is not in the archive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::string target = dest / src.groups[c.group].current().path;
        // Pre-filling the target lets each case check that a failure keeps the old file and leaves
        // no part file.
        ASSERT_TRUE(rig::write_file(target, "old file"));
        // Full-length pauses: the check below must still find the server
        // paused however slowly a loaded machine gets there.
        chain ch(src, dest.path(), base(), ins_net_options());
        auto r = ch.run({c.group}, c.payload);
        EXPECT_EQ(r->error.code, c.payload_error) << get_error_message(r->error.code);
        if (c.payload_error) {
            EXPECT_EQ(r->error.subject.rfind(c.subject_prefix, 0), 0u) << r->error.subject;
        }
        if (c.file_error == -1) {
            EXPECT_TRUE(r->results.empty());
        } else {
            ASSERT_EQ(r->results.size(), 1u);
            EXPECT_EQ(r->results[0].error.code, c.file_error);
            if (c.file_error) {
                // A digest failure names the entry path, a dash and the MD5 of what was received,
                // here the server's plain.txt.
                EXPECT_EQ(r->results[0].error.subject, std::string(c.subject_prefix) + md5_of("plain contents\n"));
            }
        }
        EXPECT_EQ(rig::read_file(target), "old file");
        EXPECT_FALSE(rig::path_exists(target + INS_PART_SUFFIX));
        // An HTTP answer or a dropped connection pauses the server, so the
        // other mirrors take the file; a broken archive is found after the
        // transfer and does not.
        const bool paused = c.payload_error == curl_code(52) || status_class_of(c.payload_error) == STATUS_HTTP;
        EXPECT_EQ(ch.net->timed_out(), paused);
    }
}

// The one member's header of a zip from rig::write_zip, changed in its local
// header and in the central directory alike (a mirror that lies in both).
std::string with_member_header(std::string zip, uint32_t crc_xor, int32_t size_delta)
{
    // Reads four bytes at at as a little-endian value, XORs in x, adds add, and writes the result
    // back in the same byte order.
    auto patch = [&](size_t at, uint32_t x, int32_t add) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(zip[at + i]);
        v = (v ^ x) + static_cast<uint32_t>(add);
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // find returns the first central directory entry, which is the only one for a single-member
    // zip.
    const size_t central = zip.find(std::string("PK\x01\x02", 4));
    EXPECT_NE(central, std::string::npos);
    if (central == std::string::npos) return zip;
    // In the zip layout the CRC-32 sits 14 bytes into the local header, which starts the file, and
    // 16 bytes into the central entry. The uncompressed size sits at 22 and 24, so a size_delta of
    // -1000 on the 5000-byte member declares 4000.
    for (size_t crc_at : {size_t{14}, central + 16}) patch(crc_at, crc_xor, 0);
    for (size_t size_at : {size_t{22}, central + 24}) patch(size_at, 0, size_delta);
    return zip;
}

// A member whose zip header or data does not match what it inflates to. The
// manifest's digest decides about the contents, whatever the zip's CRC-32
// says; a member that inflates past the size its header declares is a bomb,
// and a broken or short stream fails the payload.
TEST_F(stages_test, archive_members_are_judged_by_size_and_digest)
{
    const std::string contents = s_big->substr(0, 5000);
    const std::string good = s_docs->path() + "v1/member.bin.zip";
    ASSERT_TRUE(rig::write_zip(good, {{"member.bin", contents}}));
    const std::string zip = rig::read_file(good);
    // A 30-byte local header followed by the 10-character name member.bin puts the data at byte
    // 40.
    const size_t data_at = 30 + 10;  // local header, name; python writes no extra field
    std::string broken = zip;
    // XOR with 0x5a over eight bytes, 200 bytes into the compressed data, breaks the deflate
    // stream itself and leaves the headers intact.
    for (size_t i = 0; i < 8; ++i) broken[data_at + 200 + i] = static_cast<char>(broken[data_at + 200 + i] ^ 0x5a);
    struct {
        const char* what;
        std::string zip;
        status_t payload_error;
        bool installed;
    } cases[] = {
        {"wrong CRC, right contents", with_member_header(zip, 0xffffffffu, 0), 0, true},
        {"inflates past its declared size", with_member_header(zip, 0, -1000),
         make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE), false},
        {"declares more than it holds", with_member_header(zip, 0, 1000),
         make_status_code(STATUS_INSTALLER, ERR_ZIP_SHORT_READ), false},
        {"corrupt stream", broken, make_status_code(STATUS_ZIP, Z_DATA_ERROR), false},
    };
    const int g = add_group(src, "member.bin", PACK_ZIP_FILE, contents);
    // One group serves every case; each case rewrites case.zip and the old target and builds a new
    // chain.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(rig::write_file(s_docs->path() + "v1/case.zip", c.zip));
        ASSERT_TRUE(rig::write_file(dest / "member.bin", "old file"));
        chain ch(src, dest.path(), base());
        auto r = ch.run({g}, "v1/case.zip");
        EXPECT_EQ(r->error.code, c.payload_error) << get_error_message(r->error.code) << " " << r->error.detail;
        EXPECT_EQ(rig::read_file(dest / "member.bin"), c.installed ? contents : "old file");
        // Even a failed case must give back all the memory reserved for the payload and its
        // member.
        EXPECT_EQ(ch.budget->memory_in_use(), 0);
    }
}

// The install chain and the HTTP client share one set of transfer rules:
// the same redirection cap, and only the process's own proxy setting.
TEST_F(stages_test, net_read_and_the_http_client_follow_the_same_transfer_rules)
{
    const int g = add_group(src, "plain.txt", PACK_PLAIN, "plain contents\n");
    const int refused_port = rig::free_port();
    struct row {
        const char* name;
        std::string url;
        std::string env_proxy;  // http_proxy while the transfer runs
        status_t want;
    };
    // /hop/N takes N + 1 redirections, so hops makes exactly UTL_HTTP_MAX_REDIRECTS of them and
    // too_many makes one more.
    const std::string hops = "hop/" + std::to_string(UTL_HTTP_MAX_REDIRECTS - 1);
    const std::string too_many = "hop/" + std::to_string(UTL_HTTP_MAX_REDIRECTS);
    const std::vector<row> rows = {
        {"redirections up to the cap", base() + hops, "", 0},
        {"one redirection over the cap", base() + too_many, "", curl_code(47)},
        {"a proxy named only by the environment is not used", base() + "v1/plain.txt",
         "http://127.0.0.1:" + std::to_string(refused_port), 0},
    };
    // Clearing the process's own proxy leaves only the environment able to name one. The proxy row
    // passes only if both clients ignore it.
    UTL_http_set_proxy("");
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const rig::scoped_env env_proxy("http_proxy", r.env_proxy.empty() ? nullptr : r.env_proxy.c_str());
        // no_proxy and NO_PROXY are unset, so neither can exempt the local server from http_proxy.
        const rig::scoped_env no_proxy("no_proxy", nullptr), no_proxy_upper("NO_PROXY", nullptr);
        // The value stays -1 if the client has not finished within 10000, and -1 matches no wanted
        // value.
        status_t client = -1;
        {
            UTL_http_get_file t(r.url, "", 0, nullptr);
            if (t.wait_done(10000)) client = t.get_result();
        }
        status_t stage = -1;
        {
            ins_net_options fast;
            fast.pause_scale = 0.001f;
            // An empty base makes the row's full URL the payload path; pause_scale shortens the
            // server pauses.
            chain ch(src, dest.path(), "", fast);
            auto res = ch.run({g}, r.url);
            stage = res->error.code;
            if (!r.want) {
                ASSERT_EQ(res->results.size(), 1u);
                EXPECT_EQ(res->results[0].error.code, 0);
            }
        }
        EXPECT_EQ(client, r.want) << get_error_message(client);
        EXPECT_EQ(stage, r.want) << get_error_message(stage);
    }
}

// A replaced file keeps its permission bits; a new one gets 0644 less the
// umask, whether written from memory, renamed from its spool file, or written
// by the file layer's own replace.
TEST_F(stages_test, new_files_follow_the_umask_replaced_ones_keep_their_bits)
{
    const int small = add_group(src, "plain.txt", PACK_PLAIN, "plain contents\n");
    const int big = add_group(src, "big.bin", PACK_PLAIN, *s_big);
    struct row {
        const char* name;
        int group;       // -1: FILE_write_all of the path
        const char* payload;
        int old_mode;    // -1: no file there before
        mode_t want;
    };
    // Under umask 027, 0644 becomes 0640 for new files, while replaced files keep the mode set
    // before the write, such as 0751.
    const row rows[] = {
        {"new file from memory", small, "v1/plain.txt", -1, 0640},
        {"new file from its spool file", big, "v1/big.bin", -1, 0640},
        {"replaced file from memory", small, "v1/plain.txt", 0751, 0751},
        {"replaced file from its spool file", big, "v1/big.bin", 0600, 0600},
        {"new file of the file layer", -1, "", -1, 0640},
        {"replaced file of the file layer", -1, "", 0604, 0604},
    };
    // The umask is restored after the loop so later tests see the process's own value.
    const mode_t saved = umask(027);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string target = r.group < 0 ? dest / "layer.txt" : dest / src.groups[r.group].current().path;
        ::unlink(target.c_str());
        if (r.old_mode >= 0) {
            ASSERT_TRUE(rig::write_file(target, "old"));
            ASSERT_EQ(chmod(target.c_str(), static_cast<mode_t>(r.old_mode)), 0);
        }
        if (r.group < 0) {
            EXPECT_EQ(FILE_write_all(target, std::string("new")), 0);
        } else {
            // 32 KiB per item in memory: big.bin spills to a spool file.
            chain ch(src, dest.path(), base(), ins_net_options(), 64 << 10, 32 << 10);
            auto res = ch.run({r.group}, r.payload);
            ASSERT_EQ(res->results.size(), 1u);
            EXPECT_EQ(res->results[0].error.code, 0);
        }
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        // Only the permission bits are compared, and a failure prints them in octal.
        EXPECT_EQ(st.st_mode & 07777, r.want) << std::oct << (st.st_mode & 07777);
    }
    umask(saved);
}

TEST_F(stages_test, stalled_body_times_out_and_pauses_the_server)
{
    rig::stall_server stall;
    ASSERT_TRUE(stall.start(100000, 1000));
    const int g = add_group(src, "plain.txt", PACK_PLAIN, "plain contents\n");
    ins_net_options o;
    // A body that stalls for 300 ms ends the transfer with libcurl's time-out.
    o.stall_limit_us = 300 * 1000;
    chain ch(src, dest.path(), "", o);
    auto r = ch.run({g}, stall.url("/v1/plain.txt"));
    EXPECT_EQ(r->error.code, curl_code(28));
    EXPECT_TRUE(ch.net->timed_out());  // ten seconds for a first error
    // Cancelling ends the pause at once and answers what is left.
    ch.net->cancel();
    // cancel clears the pause at once, and the next request is answered INS_CANCELLED without a
    // file being written.
    EXPECT_FALSE(ch.net->timed_out());
    r = ch.run({g}, stall.url("/v1/plain.txt"));
    EXPECT_EQ(r->error.code, INS_CANCELLED);
    EXPECT_FALSE(rig::path_exists(dest / "plain.txt"));
}

TEST_F(stages_test, payloads_beyond_the_memory_budget_go_through_spool_files)
{
    // 64 KiB may be held in memory, 32 KiB per item: the 2 MB files spill.
    const int big = add_group(src, "big.bin", PACK_PLAIN, *s_big);
    const int bigz = add_group(src, "bigz.bin", PACK_ZIP_FILE, *s_big);
    const int small = add_group(src, "plain.txt", PACK_PLAIN, "plain contents\n");
    chain ch(src, dest.path(), base(), ins_net_options(), 64 << 10, 32 << 10);
    EXPECT_EQ(ch.run({big}, "v1/big.bin")->error.code, 0);
    EXPECT_EQ(ch.run({bigz}, "v1/bigz.bin.zip")->error.code, 0);
    EXPECT_EQ(ch.run({small}, "v1/plain.txt")->error.code, 0);
    EXPECT_EQ(md5_of(rig::read_file(dest / "big.bin")), md5_of(*s_big));
    EXPECT_EQ(md5_of(rig::read_file(dest / "bigz.bin")), md5_of(*s_big));
    EXPECT_GE(ch.budget->spooled_items(), 3);  // big.bin, bigz.bin.zip and its member
    // Spilling keeps the peak within the 64 KiB budget, and every reservation and spool file is
    // released once the files are written.
    EXPECT_LE(ch.budget->peak_memory(), 64 << 10);
    EXPECT_EQ(ch.budget->memory_in_use(), 0);
    EXPECT_EQ(ch.budget->spool_in_use(), 0);
    EXPECT_EQ(rig::list_tree(dest / INS_SPOOL_FOLDER), std::vector<std::string>{});
}

TEST_F(stages_test, dvd_reader_reads_files_and_reports_missing_ones)
{
    // The disc is the docs folder itself; the DVD reader takes each payload path as a full file
    // path.
    const std::string disc = s_docs->path();
    const int g = add_group(src, "solo.txt", PACK_ZIP_FILE, std::string(5000, 's'));
    chain ch(src, dest.path(), "DVD");
    auto r = ch.run({g}, disc + "v1/solo.txt.zip");
    EXPECT_EQ(r->error.code, 0);
    EXPECT_EQ(rig::read_file(dest / "solo.txt"), std::string(5000, 's'));
    r = ch.run({g}, disc + "v1/nothing.zip");
    // A missing file fails the whole payload with ENOENT, naming the path that was opened.
    EXPECT_EQ(r->error.code, errno_status(ENOENT));
    EXPECT_EQ(r->error.subject, disc + "v1/nothing.zip");
    // After cancel, the next request is answered INS_CANCELLED.
    ch.dvd->cancel();
    EXPECT_EQ(ch.run({g}, disc + "v1/solo.txt.zip")->error.code, INS_CANCELLED);
}

TEST_F(stages_test, writer_reports_a_missing_folder_with_the_full_path)
{
    // nofolder is never created, so the transfer succeeds but the writer cannot open its target.
    const int g = add_group(src, "nofolder/plain.txt", PACK_PLAIN, "plain contents\n");
    chain ch(src, dest.path(), base());
    auto r = ch.run({g}, "v1/plain.txt");
    EXPECT_EQ(r->error.code, 0);
    ASSERT_EQ(r->results.size(), 1u);
    EXPECT_EQ(r->results[0].error.code, errno_status(ENOENT));
    // The subject is the full destination path, and the entry stays unverified.
    EXPECT_EQ(r->results[0].error.subject, dest / "nofolder/plain.txt");
    EXPECT_EQ(src.groups[g].current().verified, 0);
}

// Data waiting further down the chain holds the reader back before its next
// transfer: spool files over their cap, or payloads in memory over half the
// budget (the other half is for inflating). It goes on once that data is
// consumed.
TEST_F(stages_test, reader_holds_back_while_data_in_flight_is_over_its_share)
{
    const int g = add_group(src, "plain.txt", PACK_PLAIN, "plain contents\n");
    struct {
        const char* what;
        int64_t memory, spool;
        bool in_memory;  // what the held data is
    } cases[] = {
        {"spool files over their cap", 64 << 20, 100, false},
        {"memory over half the budget", 1 << 20, 1LL << 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(rig::write_file(dest / "plain.txt", "old file"));
        chain ch(src, dest.path(), base(), ins_net_options(), c.memory, 16 << 20, c.spool);
        ins_data held;
        std::string held_path;
        if (c.in_memory) {
            // Reserving half the 1 MiB budget plus one byte, 524289 bytes, puts the memory in
            // flight over the reader's half.
            ASSERT_TRUE(held.reserve(ch.budget.get(), (c.memory / 2) + 1));
        } else {
            held_path = ch.budget->new_spool_path();
            ASSERT_TRUE(rig::write_file(held_path, std::string(500, 'h')));
            // A 500-byte spool file set against a spool cap of 100 bytes.
            held.adopt_spool(ch.budget.get(), held_path, 500);
        }
        auto* req = new ins_req_file;
        req->files = {g};
        req->payload_path = "v1/plain.txt";
        req->max_bytes = 1024;
        ASSERT_TRUE(ch.requests.push(req, 0));
        ins_file_result* r = nullptr;
        // No result within 300 shows that the reader is holding back.
        EXPECT_FALSE(ch.results.pop(&r, 300));  // the reader waits
        // Clearing the held data releases its reservation or its spool file, which lets the reader
        // start its transfer.
        held.clear();                            // consumed: the reader goes on
        ASSERT_TRUE(ch.results.pop(&r, 10000));
        std::unique_ptr<ins_file_result> result(r);
        EXPECT_EQ(result->error.code, 0);
        if (!held_path.empty()) {
            // Clearing an adopted spool item deletes its file.
            EXPECT_FALSE(rig::path_exists(held_path));
        }
        EXPECT_EQ(rig::read_file(dest / "plain.txt"), "plain contents\n");
    }
}

}  // namespace

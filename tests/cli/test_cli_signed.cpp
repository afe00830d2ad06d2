// Signed releases against a tampering mirror or lookup server: every attack
// is refused before the install folder changes, with the sentence that says
// the release could not be proved genuine; rollback needs --allow-downgrade;
// a second trusted key takes over from the first.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "installer/ins_sign.h"

namespace {

using clifix::cli_rig;
using rig::run_cli;
using rig::run_result;

// Every file below dir with its bytes, the folder's lock file left out (each
// run takes it before it checks anything).
std::string tree_of(const std::string& dir)
{
    // Builds one string from the whole tree: each relative path on its own line, and after each
    // file its bytes. Comparing two such strings shows any file that was added, removed or
    // changed.
    std::string all;
    for (const std::string& path : rig::list_tree(dir)) {
        if (path == ".skyrelm-lock") continue;
        all += path + "\n";
        // A path ending in '/' is a folder and has no bytes to read, so only files add their
        // content.
        if (path.back() != '/') all += rig::read_file(dir + path) + "\n";
    }
    return all;
}

// Fixture with one mirror and release 1 published, plus a second key pair that the installer is
// not told to trust. Its helpers build paths and the exact error sentences the tests search for.
struct signed_rig : cli_rig {
    std::string other_keys;  // an untrusted key pair

    void SetUp() override
    {
        start_mirrors(1);
        publish(clifix::release(1, 2000));
        other_keys = tmp.path() + "other-keys/";
        // The key folder is made private (0700) before the release tool writes a key pair into it.
        // An ASSERT failing in SetUp stops the test before its body runs.
        ASSERT_EQ(::mkdir(other_keys.c_str(), 0700), 0);
        ASSERT_EQ(rig::run_release_tool({"keygen", "--out", other_keys}), 0);
    }

    // Path of a release's manifest archive on the mirror's disk. Tests tamper with this file,
    // while messages name the URL that archive_url gives for the same file.
    std::string archive(const std::string& version) const
    {
        return mirrors->version_dir(version) + "directory.txt.zip";
    }
    std::string archive_url(const std::string& version) const
    {
        return mirrors->mirror_base_url(0) + version + "/directory.txt.zip";
    }
    std::string list_url() const { return mirrors->lookup_url() + "/_lookup_10_/server_list_10.txt"; }
    // Full refusal sentence for a mirror file. For example, ("10.00r2", "has no signature") gives
    // "The release could not be proved genuine: <archive url> from the mirror <host> has no
    // signature". It is matched as a substring of the output, so its wording must equal the
    // installer's exactly.
    std::string mirror_says(const std::string& version, const std::string& reason) const
    {
        return "The release could not be proved genuine: " + archive_url(version) + " from the mirror " +
               mirrors->mirror_host(0) + " " + reason;
    }
    // Same sentence for the server list, naming the lookup server's host and port instead of a
    // mirror.
    std::string lookup_says(const std::string& reason) const
    {
        return "The release could not be proved genuine: " + list_url() + " from the lookup server " +
               mirrors->lookup().host_port() + " " + reason;
    }
};

// One row of the tamper table. tamper changes the published files. sentence builds the expected
// message after tamper has run. extra_env is appended to the environment of that row's runs only.
struct tamper_case {
    const char* name;
    std::function<void(signed_rig&)> tamper;
    std::function<std::string(signed_rig&)> sentence;
    std::vector<std::string> extra_env;
};

// Release 1 is installed; release 2 is published and then tampered with.
// Both an update of the install and a new install must stop before either
// folder changes.
TEST_F(signed_rig, TamperedReleasesAreRefusedBeforeAnythingIsWritten)
{
    // Release 1 is installed first, so "update" has an existing install to protect.
    run_result r = run_cli(env, {"install", install, "--scenery=none"});
    ASSERT_EQ(r.code, 0) << r.out;
    publish(clifix::release(2, 2000));
    const std::string r2_archive = archive("10.00r2");
    const std::string r2_signature = ins_signature_name(r2_archive);
    const std::string list = mirrors->server_list_path();
    // Untouched copies of the four files a case may change. Each case writes all four back, so
    // every row starts from the genuine release.
    const std::string good_archive = rig::read_file(r2_archive), good_signature = rig::read_file(r2_signature),
                      good_list = rig::read_file(list), good_list_signature = rig::read_file(list + ".sig");
    // Signing time for the re-signing cases. The expired case signs with a window from 40 days ago
    // to 10 days ago.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));

    const tamper_case cases[] = {
        {"manifest changed under its signature",
         [&](signed_rig& s) { ASSERT_TRUE(rig::write_file(r2_archive, rig::read_file(s.archive("10.00r1")))); },
         [](signed_rig& s) { return s.mirror_says("10.00r2", "does not match its signature"); }},
        {"manifest re-signed by an unknown key",
         [&](signed_rig& s) {
             std::string error;
             // The genuine archive is signed again with the untrusted key. The signature itself is
             // sound; only its key is unknown.
             ASSERT_TRUE(ins_sign_file(s.other_keys + "release.key", r2_archive, "10.00r2", now, 0, &error)) << error;
         },
         [](signed_rig& s) { return s.mirror_says("10.00r2", "is signed by a key this installer does not trust"); }},
        {"signature of another release moved beside it",
         [&](signed_rig& s) {
             ASSERT_TRUE(rig::write_file(r2_archive, rig::read_file(s.archive("10.00r1"))));
             // Archive and signature are both release 1's and agree with each other. The signature
             // names 10.00r1's file, so the expected sentence points to 10.00r1/directory.txt.zip.
             ASSERT_TRUE(rig::write_file(r2_signature, rig::read_file(ins_signature_name(s.archive("10.00r1")))));
         },
         [](signed_rig& s) { return s.mirror_says("10.00r2", "has a signature made for 10.00r1/directory.txt.zip"); }},
        {"signed lines edited",
         [&](signed_rig&) {
             std::string text = good_signature;
             // "folder 10.00r2" is 14 characters and is swapped for text of the same length. Only
             // the signed line's content changes, not the file's layout.
             text.replace(text.find("folder 10.00r2"), 14, "folder 10.00r9");
             ASSERT_TRUE(rig::write_file(r2_signature, text));
         },
         [](signed_rig& s) { return s.mirror_says("10.00r2", "has a signature that is not valid"); }},
        {"truncated signature file",
         [&](signed_rig&) { ASSERT_TRUE(rig::write_file(r2_signature, good_signature.substr(0, good_signature.size() / 2))); },
         [](signed_rig& s) { return s.mirror_says("10.00r2", "has a damaged signature file"); }},
        {"unsigned manifest where the build setting refuses it",
         [&](signed_rig&) { ASSERT_EQ(std::remove(r2_signature.c_str()), 0); },
         [](signed_rig& s) { return s.mirror_says("10.00r2", "has no signature"); },
         {"SKYRELM_UNSIGNED=refuse"}},
        {"expired server list",
         [&](signed_rig&) {
             std::string error;
             ASSERT_TRUE(ins_sign_file(rig::test_key_dir() + "release.key", list, INS_LOOKUP_SIGN_FOLDER,
                                       now - 40 * 86400, now - 10 * 86400, &error))
                 << error;
         },
         [&](signed_rig& s) {
             // The expiry text is formatted by the same function the installer uses, so the test
             // does not hard-code a date format.
             return s.lookup_says("has a signature that expired on " + ins_sign_time_text(now - 10 * 86400));
         }},
        {"server list changed under its signature",
         [&](signed_rig& s) {
             std::string text = good_list;
             // "FINAL 10.00r2" is 13 characters. The list now claims release 1 as final but keeps
             // its old signature.
             text.replace(text.find("FINAL 10.00r2"), 13, "FINAL 10.00r1");
             ASSERT_TRUE(rig::write_file(list, text));
             (void)s;
         },
         [](signed_rig& s) { return s.lookup_says("does not match its signature"); }},
        {"unsigned server list where the build setting refuses it",
         [&](signed_rig&) { ASSERT_EQ(std::remove((list + ".sig").c_str()), 0); },
         [](signed_rig& s) { return s.lookup_says("has no signature"); },
         {"SKYRELM_UNSIGNED=refuse"}},
    };
    // One snapshot serves every row, because each row restores the files after its runs.
    const std::string before = tree_of(install);
    for (const tamper_case& c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT inside a tamper lambda returns only from that lambda. The failure is recorded,
        // but the loop still runs the row.
        c.tamper(*this);
        // The environment is copied so that a row's extra entries do not reach later rows or the
        // final update.
        std::vector<std::string> run_env = env;
        run_env.insert(run_env.end(), c.extra_env.begin(), c.extra_env.end());
        const std::string expected = c.sentence(*this);

        r = run_cli(run_env, {"update", install});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find(expected), std::string::npos) << "expected: " << expected << "\n" << r.out;
        // Exit code 1 alone is not enough: the install's files and bytes must equal the snapshot
        // taken before any row ran.
        EXPECT_EQ(tree_of(install), before);

        const std::string fresh = tmp.path() + "fresh/";
        r = run_cli(run_env, {"install", fresh, "--scenery=none"});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find(expected), std::string::npos) << "expected: " << expected << "\n" << r.out;
        // A refused new install must not leave its target folder behind.
        EXPECT_FALSE(rig::path_exists(fresh));

        // All four files are written back whatever the row changed, which keeps the rows
        // independent of each other.
        ASSERT_TRUE(rig::write_file(r2_archive, good_archive));
        ASSERT_TRUE(rig::write_file(r2_signature, good_signature));
        ASSERT_TRUE(rig::write_file(list, good_list));
        ASSERT_TRUE(rig::write_file(list + ".sig", good_list_signature));
    }

    // Put back, the same release installs.
    r = run_cli(env, {"update", install});
    // With the genuine files restored, the update succeeds. This shows each refusal came from the
    // tampering and not from state left over by earlier runs.
    EXPECT_EQ(r.code, 0) << r.out;
}

// An old, validly signed release served again (rollback) is refused unless
// the user asks for it.
TEST_F(signed_rig, OlderReleaseNeedsAllowDowngrade)
{
    // Signing times have whole seconds: the second release must be signed later.
    ::sleep(1);
    // After the one-second wait, release 2's signing time is later than release 1's, so the
    // install below picks release 2.
    publish(clifix::release(2, 2000));
    run_result r = run_cli(env, {"install", install, "--scenery=none"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(rig::read_file(install + "Readme.txt"), "readme of release 2\n");
    // The mirrors are made to offer 10.00r1 again, an older release that is still validly signed.
    ASSERT_TRUE(mirrors->set_folders("10.00r1")) << mirrors->last_error();
    const std::string before = tree_of(install);

    r = run_cli(env, {"update", install});
    // The refusal compares the two releases' signing times. It also names the option that would
    // override it, and it must leave the tree untouched.
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("the release 10.00r1 (signed "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(") is older than the release 10.00r2 (signed "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--allow-downgrade installs it anyway"), std::string::npos) << r.out;
    EXPECT_EQ(tree_of(install), before);

    // Release 1 does not know release 2's files: they count as modified.
    r = run_cli(env, {"update", install, "--allow-downgrade", "--modified=overwrite"});
    // With --allow-downgrade the older release installs. --modified=overwrite lets it replace
    // files that release 1 does not know.
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(rig::read_file(install + "Readme.txt"), "readme of release 1\n");
}

// The publisher moves to a new key: releases signed with it install once
// the installer trusts both (the second slot), and not before.
TEST_F(signed_rig, SecondTrustedKeyTakesOverFromTheFirst)
{
    run_result r = run_cli(env, {"install", install, "--scenery=none"});
    ASSERT_EQ(r.code, 0) << r.out;
    publish(clifix::release(2, 2000));
    std::string error;
    // Adding one second keeps release 2's new signing time past release 1's, even when both fall
    // in the same whole second.
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) + 1;
    // Release 2's archive is re-signed with the second key, replacing the signature made with the
    // test key.
    ASSERT_TRUE(ins_sign_file(other_keys + "release.key", archive("10.00r2"), "10.00r2", now, 0, &error)) << error;

    r = run_cli(env, {"update", install});
    EXPECT_EQ(r.code, 1) << r.out;
    // With only the default key trusted, the new key's signature is refused.
    EXPECT_NE(r.out.find("is signed by a key this installer does not trust"), std::string::npos) << r.out;

    std::vector<std::string> both = env;
    // Both public keys, separated by ':', with the test key first and the new key second. For
    // example: "<test dir>release.pub:<tmp>other-keys/release.pub".
    both.push_back("SKYRELM_TRUSTED_KEYS=" + rig::test_key_dir() + "release.pub:" + other_keys + "release.pub");
    r = run_cli(both, {"update", install});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(rig::read_file(install + "Readme.txt"), "readme of release 2\n");
}

// A build that accepts unsigned releases (old mirrors) says so in the log.
TEST_F(signed_rig, UnsignedReleaseAcceptedByTheBuildSettingIsLogged)
{
    // ins_accept_unsigned reports this build's setting. When the build refuses unsigned releases,
    // the behaviour under test cannot occur, so the test is skipped.
    if (!ins_accept_unsigned()) GTEST_SKIP() << "this build refuses unsigned releases";
    ASSERT_EQ(std::remove(ins_signature_name(archive("10.00r1")).c_str()), 0);
    const std::string log = tmp.path() + "run.log";
    const run_result r = run_cli(env, {"install", install, "--scenery=none", "--log_path=" + log});
    EXPECT_EQ(r.code, 0) << r.out;
    // The acceptance is looked for in the log file given by --log_path, not in the console output.
    EXPECT_NE(rig::read_file(log).find("The manifest archive " + archive_url("10.00r1") +
                                       " is unsigned; accepted because this build accepts unsigned releases."),
              std::string::npos);
}

}  // namespace

namespace {

// A test certificate authority made with the openssl program, and two
// server certificates it signed: one for 127.0.0.1, one for another host.
struct test_ca {
    // Paths of the CA certificate and of each server's certificate and key, all inside dir.
    std::string dir, ca, good_cert, good_key, other_cert, other_key;

    bool make(const std::string& folder)
    {
        dir = folder;
        // Runs the openssl program with the given arguments. On a nonzero exit it records a
        // non-fatal failure with the output and returns false, so make can stop early.
        auto openssl = [&](const std::vector<std::string>& args) {
            std::vector<std::string> all = {"/usr/bin/openssl"};
            all.insert(all.end(), args.begin(), args.end());
            const rig::run_result r = rig::run(all);
            if (r.code != 0) ADD_FAILURE() << "openssl " << args[0] << ": " << r.out;
            return r.code == 0;
        };
        ca = dir + "ca.pem";
        // Self-signed CA with an unencrypted P-256 key (-nodes), valid for two days, enough for a
        // test run.
        if (!openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                      dir + "ca.key", "-out", ca, "-days", "2", "-subj", "/CN=Skyrelm Test CA"}))
            return false;
        // Writes a subjectAltName extension file, makes a key and CSR, then has the CA sign it.
        // -CAcreateserial creates the serial file the first time. The && chain stops at the first
        // step that fails.
        auto server = [&](const std::string& name, const std::string& alt, std::string* cert, std::string* key) {
            *cert = dir + name + ".pem";
            *key = dir + name + ".key";
            return rig::write_file(dir + name + ".ext", "subjectAltName=" + alt + "\n") &&
                   openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", *key,
                            "-out", dir + name + ".csr", "-subj", "/CN=" + name}) &&
                   openssl({"x509", "-req", "-in", dir + name + ".csr", "-CA", ca, "-CAkey", dir + "ca.key",
                            "-CAcreateserial", "-out", *cert, "-days", "2", "-extfile", dir + name + ".ext"});
        };
        // The loopback certificate matches mirrors reached at 127.0.0.1. The other certificate
        // names a host the mirrors are never reached by, so host checking fails for it.
        return server("loopback", "IP:127.0.0.1", &good_cert, &good_key) &&
               server("elsewhere", "DNS:mirror.elsewhere.example", &other_cert, &other_key);
    }
};

struct https_rig : cli_rig {
    test_ca certs;
    // Only the certificates are made here. Each test starts its own mirrors, because it chooses
    // which certificate each mirror presents.
    void SetUp() override { ASSERT_TRUE(certs.make(tmp.path())); }

    // Starts one mirror per certificate and key pair, then rebuilds env. SKYRELM_CA_FILE is the
    // last entry, and the failure test relies on that when it replaces it.
    void start_tls_mirrors(const std::vector<std::pair<std::string, std::string>>& tls)
    {
        rig::mirror_rig_options options;
        options.mirrors = static_cast<int>(tls.size());
        options.mirror_tls = tls;
        mirrors = std::make_unique<rig::mirror_rig>(options);
        ASSERT_TRUE(mirrors->start()) << mirrors->last_error();
        ASSERT_EQ(::mkdir(temp.c_str(), 0755), 0);
        env = {"SKYRELM_LOOKUP_URL=" + mirrors->lookup_url(), "XDG_DATA_HOME=" + tmp.path() + "appdata",
               "XDG_STATE_HOME=" + state, "TMPDIR=" + temp, "SKYRELM_CA_FILE=" + certs.ca};
    }
};

// A signed release installs and updates from a mirror the list names with
// "https://", its certificate checked against the test CA.
TEST_F(https_rig, SignedReleaseInstallsAndUpdatesOverHttps)
{
    start_tls_mirrors({{certs.good_cert, certs.good_key}});
    publish(clifix::release(1, 2000));
    EXPECT_NE(rig::read_file(mirrors->server_list_path()).find("SERVER https://127.0.0.1:"), std::string::npos);
    run_result r = run_cli(env, {"install", install, "--scenery=none"});
    ASSERT_EQ(r.code, 0) << r.out;
    publish(clifix::release(2, 2000));
    r = run_cli(env, {"update", install});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(rig::read_file(install + "Readme.txt"), "readme of release 2\n");
    // More than one request for release 2's folder shows the update fetched its files from this
    // TLS mirror.
    EXPECT_GT(rig::count_of(mirrors->mirror(0).access_log(), "GET /skyrelm10/10.00r2/"), 1);
}

// Certificates that do not prove the mirror: the run names the TLS failure
// and writes nothing; beside a sound mirror, the bad one is paused and the
// install comes from the other.
TEST_F(https_rig, CertificateFailuresAreNamedAndPauseTheMirror)
{
    // Mirror 0 presents the certificate for another host; mirror 1 presents the sound one.
    start_tls_mirrors({{certs.other_cert, certs.other_key}, {certs.good_cert, certs.good_key}});
    publish(clifix::release(1, 2000));
    const std::string bad = mirrors->mirror_base_url(0);

    struct {
        const char* name;
        std::string server;  // --server: the only mirror
        std::string ca;      // SKYRELM_CA_FILE
    } const cases[] = {
        {"certificate for another host", mirrors->mirror_host(0) + "/skyrelm10/", certs.ca},
        {"certificate from an authority nobody trusts", mirrors->mirror_host(1) + "/skyrelm10/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> run_env = env;
        // Replaces the last env entry, the CA file, with this row's value.
        run_env.back() = "SKYRELM_CA_FILE=" + c.ca;
        const run_result r = run_cli(run_env, {"install", install, "--scenery=none", "--server=https://" + c.server});
        EXPECT_EQ(r.code, 1) << r.out;
        // The TLS library's verification error text must reach the user, together with the server
        // it was reaching.
        EXPECT_NE(r.out.find("SSL peer certificate or SSH remote key was not OK"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("https://" + c.server), std::string::npos) << r.out;
        EXPECT_FALSE(rig::path_exists(install));
    }

    const std::string log = tmp.path() + "both.log";
    // Without --server, the run may use either listed mirror. It must still succeed through mirror
    // 1.
    const run_result r = run_cli(env, {"install", install, "--scenery=none", "--log_path=" + log});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(rig::read_file(install + "Readme.txt"), "readme of release 1\n");
    const std::string text = rig::read_file(log);
    EXPECT_NE(text.find("Server " + bad + " hit error"), std::string::npos) << text;
    // No request line is in mirror 0's log: its handshake fails before any GET reaches it, and
    // once paused it is not tried again.
    EXPECT_EQ(rig::count_of(mirrors->mirror(0).access_log(), "GET "), 0);
}

}  // namespace

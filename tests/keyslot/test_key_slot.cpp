// The installer as a publisher ships it: this program's copy of the signing
// code is compiled with tests/fixtures/keys/slot-test.pub in the first key
// slot, read by the build's own slot rule, and with the build default for a
// keyed build (unsigned releases refused). The key pair is a test fixture,
// trusted by nothing else.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "installer/ins_sign.h"

namespace {

const std::string k_fixtures = SKYRELM_SOURCE_DIR "/tests/fixtures/keys/";

std::string make_temp_dir()
{
    char name[] = "/tmp/skyrelm_keyslot.XXXXXX";
    return mkdtemp(name) ? std::string(name) + "/" : std::string();
}

bool write_text(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

class KeySlot : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("SKYRELM_TRUSTED_KEYS");
        unsetenv("SKYRELM_UNSIGNED");
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(write_text(dir + "directory.txt.zip", "a manifest archive\n"));
        ASSERT_TRUE(write_text(dir + "unsigned.zip", "an old mirror's archive\n"));
    }
    void TearDown() override
    {
        unsetenv("SKYRELM_TRUSTED_KEYS");
        const std::string command = "rm -rf '" + dir + "'";
        (void)std::system(command.c_str());
    }
    ins_proof check(const std::string& file, std::string* reason = nullptr)
    {
        const ins_proof_result r = ins_check_signature(dir + file, ins_signature_name(dir + file), file, "10.00r1",
                                                       false, std::time(nullptr), ins_trusted_keys());
        if (reason) *reason = r.reason;
        return r.proof;
    }
    std::string dir;
};

}  // namespace

TEST_F(KeySlot, TheBuiltInKeyIsTrustedAndUnsignedReleasesAreRefused)
{
    ins_public_key slot;
    std::string error;
    ASSERT_TRUE(ins_read_public_key(k_fixtures + "slot-test.pub", &slot, &error)) << error;
    const std::vector<ins_public_key> keys = ins_trusted_keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].id, slot.id);
    EXPECT_EQ(keys[0].raw, slot.raw);
    EXPECT_FALSE(ins_accept_unsigned()) << "a build with a key refuses unsigned releases";

    ASSERT_TRUE(ins_sign_file(k_fixtures + "slot-test.key", dir + "directory.txt.zip", "10.00r1", std::time(nullptr),
                              0, &error))
        << error;
    EXPECT_EQ(check("directory.txt.zip"), ins_proof::genuine);
    std::string reason;
    EXPECT_EQ(check("unsigned.zip", &reason), ins_proof::refused);
    EXPECT_EQ(reason, "has no signature");
}

TEST_F(KeySlot, AnotherKeyIsRefusedUnlessTheEnvironmentNamesIt)
{
    const std::string other = dir + "keys/other/";  // keygen makes the folders, private
    std::string error;
    ASSERT_TRUE(ins_keygen(other, &error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(ins_sign_file(other + "release.key", dir + "directory.txt.zip", "10.00r1", std::time(nullptr), 0,
                              &error))
        << error;
    EXPECT_EQ(check("directory.txt.zip"), ins_proof::refused);

    // The environment replaces the slots; it does not add to them.
    setenv("SKYRELM_TRUSTED_KEYS", (other + "release.pub").c_str(), 1);
    EXPECT_EQ(check("directory.txt.zip"), ins_proof::genuine);
    ASSERT_TRUE(ins_sign_file(k_fixtures + "slot-test.key", dir + "directory.txt.zip", "10.00r1", std::time(nullptr),
                              0, &error))
        << error;
    EXPECT_EQ(check("directory.txt.zip"), ins_proof::refused);
}

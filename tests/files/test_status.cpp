#include <cerrno>

#include <gtest/gtest.h>

#include "files/FILE_status.h"

TEST(StatusCode, LayoutAndSignedValue)
{
    EXPECT_EQ(make_status_code(5, 0), 0);
    EXPECT_EQ(static_cast<uint32_t>(make_status_code(5, -100)), 0x5FFFFF9Cu);
    EXPECT_EQ(status_class_of(0x5FFFFF9C), 5);
    EXPECT_EQ(status_value_of(0x5FFFFF9C), -100);
    EXPECT_EQ(status_value_of(make_status_code(2, 404)), 404);
    EXPECT_EQ(status_class_of(static_cast<status_t>(0xF0000001u)), 15);
}

TEST(StatusCode, MessagesPerClass)
{
    struct Case { uint32_t code; const char* text; } cases[] = {
        {0x00000000, ""},
        {0x5FFFFF97, "zip CRC error"},
        {0x5FFFFF9B, "Error 5:-101"},
        {0x4000001C, "No space left on device. Perhaps your hard drive is full"},
        // HTTP statuses read as status and reason phrase, unknown ones as a status.
        {0x20000194, "404 Not Found"},
        {0x200001F7, "503 Service Unavailable"},
        {0x20000257, "HTTP status 599"},
        // The decompressor's "cannot open" and minizip's I/O result get words.
        {0x50004E21, "We were unable to open a zip file. It may be missing or damaged"},
        {0x5FFFFFFF, "the zip archive could not be read"},
        {0x5FFFFFFD, "the compressed data in the zip archive is damaged"},
        {0x70004E31, "The archive unpacks to more data than allowed"},
        {0x70004E32, "The server's answer is larger than allowed"},
        {0x4000000F, "Error 4:15"},
        {0x70004E2D, "Error 7:20013"},
        {0x70004E30, "The downloaded file has corrupt contents."},
        {0x60000003, "7-Zip CRC error"},
        {0x6007000E, "7-Zip is out of memory"},
        {0x00000005, "Error 0:5"},
        // Load results (server list, manifest, DVD version file) get words.
        {0x80000001, "The release names no version to install"},
        {0x80000003, "The file could not be read or is empty"},
        {0x80000009, "The answer is not a server list"},
        {0x80000002, "Error 8:2"},
        {0x90000001, "Error 9:1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get_error_message(static_cast<status_t>(c.code)), c.text) << std::hex << c.code;
}

TEST(StatusCode, SystemTextsPassThrough)
{
    EXPECT_EQ(get_error_message(system_status(ENOENT)), "No such file or directory");
    EXPECT_EQ(status_value_of(system_status(EEXIST)), 17);
}

TEST(StatusCode, LinuxErrnoMapsOntoCatalogue)
{
    struct Case { int linux_errno; int value; const char* text; } cases[] = {
        {ENOSPC, 28, "No space left on device. Perhaps your hard drive is full"},
        {EEXIST, 17, "File exists"},
        {ENOTEMPTY, 41, "Directory not empty"},
        {ENAMETOOLONG, 38, "File name too long"},
        {ENOSYS, 40, "Function not implemented"},
        {EDEADLK, 36, "Resource deadlock avoided"},
        {EILSEQ, 42, "Wide character encoding error"},
        // ELOOP is 40 on Linux: it must not borrow "Function not implemented",
        // and still reads as words.
        {ELOOP, 1000 + ELOOP, "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        status_t code = errno_status(c.linux_errno);
        EXPECT_EQ(status_value_of(code), c.value) << c.linux_errno;
        EXPECT_EQ(get_error_message(code), c.text) << c.linux_errno;
    }
}

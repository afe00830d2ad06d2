// 7-Zip payloads: the file alone, LZMA2-compressed, written with libarchive.
#include "release_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "files/FILE_utf8_locale.h"

namespace {

// Lets unique_ptr free the writer on every return path. archive_write_free also closes an archive
// that is still open.
struct writer_closer {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct entry_closer {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive's own message when it has one, otherwise the errno text at the moment of the call.
std::string library_words(archive* a)
{
    const char* text = archive_error_string(a);
    return text ? text : std::strerror(errno);
}

// Sets up 7-Zip with LZMA2, opens the file, adds one entry, and streams the source in 1 MiB
// blocks. source_file records the digest of exactly the bytes read. On failure it returns false
// with error set and leaves cleanup to write_7z.
bool write_archive(archive* a, const std::string& archive_path, const std::string& name,
                   const std::string& source_path, int level, source_digest* digest, std::string* error)
{
    // Clamps to the library's 0..9 presets: -3 gives "0" and 12 gives "9".
    const std::string preset = std::to_string(level < 0 ? 0 : level > 9 ? 9 : level);
    // The format must be chosen before its options can be set.
    if (archive_write_set_format_7zip(a) != ARCHIVE_OK ||
        archive_write_set_format_option(a, "7zip", "compression", "lzma2") != ARCHIVE_OK ||
        archive_write_set_format_option(a, "7zip", "compression-level", preset.c_str()) != ARCHIVE_OK) {
        *error = "cannot set up 7-Zip writing: " + library_words(a);
        return false;
    }
    if (archive_write_open_filename(a, archive_path.c_str()) != ARCHIVE_OK) {
        *error = "cannot create " + archive_path + ": " + library_words(a);
        return false;
    }
    source_file source;
    if (!source.open(source_path, error)) return false;
    std::unique_ptr<archive_entry, entry_closer> entry(archive_entry_new());
    if (!entry) {
        *error = "out of memory for the entry of " + archive_path;
        return false;
    }
    // Name, type, mode and size only: the archive's bytes depend on nothing else.
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // The size must be declared before the header is written, so it comes from source.size() as
    // measured when the file was opened.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(source.size()));
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
        *error = "cannot add " + name + " to " + archive_path + ": " + library_words(a);
        return false;
    }
    std::vector<char> block(1 << 20);
    long got;
    // read returns the byte count, 0 at end of file, or a negative number with error already set.
    while ((got = source.read(block.data(), block.size(), error)) > 0) {
        // Any short write counts as failure.
        if (archive_write_data(a, block.data(), static_cast<size_t>(got)) != got) {
            *error = "cannot write " + archive_path + ": " + library_words(a);
            return false;
        }
    }
    // A negative got means the read loop ended on an error, which is already in error. finish
    // fills digest only after the whole file has been read.
    if (got < 0 || !source.finish(digest, error)) return false;
    // The 7-Zip archive is complete only once closed, so a close failure is a failed build.
    if (archive_write_finish_entry(a) != ARCHIVE_OK || archive_write_close(a) != ARCHIVE_OK) {
        *error = "cannot finish " + archive_path + ": " + library_words(a);
        return false;
    }
    return true;
}

}  // namespace

// Returns 0 on success and 1 on failure; a failure leaves no file at archive_path.
int write_7z(const std::string& archive_path, const std::string& name, const std::string& source_path, int level,
             source_digest* digest, std::string* error)
{
    // The manifest's names are UTF-8 whatever the publisher's locale; 7-Zip
    // stores UTF-16 converted through the locale.
    const FILE_utf8_on_this_thread utf8_names;
    std::unique_ptr<archive, writer_closer> a(archive_write_new());
    bool ok = a != nullptr;
    if (!ok) *error = "out of memory for writing " + archive_path;
    if (ok) ok = write_archive(a.get(), archive_path, name, source_path, level, digest, error);
    // Freeing the writer before chmod and remove means both act on a closed file.
    a.reset();  // closes the file
    if (ok && chmod(archive_path.c_str(), 0644) != 0) {
        *error = "cannot open " + archive_path + " to readers: " + std::strerror(errno);
        ok = false;
    }
    // This also runs when setup failed before the file existed; remove then simply finds nothing.
    if (!ok) std::remove(archive_path.c_str());
    return ok ? 0 : 1;
}

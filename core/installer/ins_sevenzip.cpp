// 7-Zip payloads through libarchive, with only its 7-Zip reader enabled: a
// payload that is some other format is refused, not guessed at.
#include "installer/ins_sevenzip.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "files/FILE_utf8_locale.h"
#include "installer/ins_md5.h"

namespace {

struct archive_closer {
    void operator()(archive* a) const { archive_read_free(a); }
};
using archive_ptr = std::unique_ptr<archive, archive_closer>;

status_t sevenzip_code(int value) { return make_status_code(STATUS_7ZIP, value); }

// The archive's own words, for the log and the user's detail.
std::string library_words(archive* a)
{
    const char* text = archive_error_string(a);
    return text ? text : "";
}

// A failure of the library while reading the header (or opening): out of
// memory when it says so, else a damaged or foreign archive.
void header_failure(archive* a, ins_7z_result* r)
{
    r->code = sevenzip_code(archive_errno(a) == ENOMEM ? SEVENZIP_OUT_OF_MEMORY : SEVENZIP_ARCHIVE_ERROR);
    r->detail = library_words(a);
}

// A name that would lead out of the folder it is unpacked into, were it
// used: a hostile archive, refused though the name is never used.
bool climbs_out(const char* name)
{
    if (!name || !*name) return false;
    if (name[0] == '/' || name[0] == '\\') return true;
    const char* part = name;
    for (const char* p = name;; ++p) {
        if (*p == '/' || *p == '\\' || *p == 0) {
            if (p - part == 2 && part[0] == '.' && part[1] == '.') return true;
            if (*p == 0) return false;
            part = p + 1;
        }
    }
}

// Why the entry is not one plain file the installer can take, or null.
const char* refusal(archive_entry* entry)
{
    if (archive_entry_hardlink(entry)) return "its entry is a hard link, not a file";
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG: break;
    case AE_IFLNK: return "its entry is a symbolic link, not a file";
    case AE_IFDIR: return "its entry is a folder, not a file";
    default: return "its entry is a special file, not a plain file";
    }
    if (climbs_out(archive_entry_pathname(entry)))
        return "its entry's name leads outside the folder it would be unpacked into";
    return nullptr;
}

}  // namespace

ins_7z_result ins_unpack_7z(const ins_data& data, ins_byte_budget* budget, uint64_t cap, ins_data* out)
{
    ins_7z_result r;
    out->clear();
    // 7-Zip names are UTF-16, converted through the locale: in one that
    // cannot show a name it would read as empty and slip past the check of
    // where it leads.
    const FILE_utf8_on_this_thread utf8_names;
    archive_ptr a(archive_read_new());
    if (!a || archive_read_support_format_7zip(a.get()) != ARCHIVE_OK) {
        r.code = sevenzip_code(SEVENZIP_OUT_OF_MEMORY);
        return r;
    }
    int opened;
    if (data.spooled()) opened = archive_read_open_filename(a.get(), data.spool_path().c_str(), 256 * 1024);
    else opened = archive_read_open_memory(a.get(), data.bytes() ? data.bytes() : reinterpret_cast<const uint8_t*>(""),
                                           static_cast<size_t>(data.size()));
    if (opened != ARCHIVE_OK) {
        header_failure(a.get(), &r);
        return r;
    }

    archive_entry* entry = nullptr;
    int h = archive_read_next_header(a.get(), &entry);
    // A warning is a name that does not convert; the name is not used.
    if (h == ARCHIVE_EOF) {
        r.code = sevenzip_code(SEVENZIP_ARCHIVE_ERROR);
        r.detail = "it holds no file";
        return r;
    }
    if (h < ARCHIVE_WARN) {
        header_failure(a.get(), &r);
        return r;
    }
    if (const char* why = refusal(entry)) {
        r.code = sevenzip_code(SEVENZIP_ARCHIVE_ERROR);
        r.detail = why;
        return r;
    }
    if (archive_entry_is_encrypted(entry)) {
        r.code = sevenzip_code(SEVENZIP_UNSUPPORTED);
        r.detail = "its entry is encrypted";
        return r;
    }
    const bool sized = archive_entry_size_is_set(entry) != 0;
    const uint64_t declared = sized ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
    if (declared > cap) {
        // Refused from the header, before anything is unpacked.
        r.code = make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE);
        r.declared = declared;
        return r;
    }

    // The library's own blocks go straight to the sink: no buffer of ours.
    ins_data_sink sink(budget, declared);
    ins_md5 md5;
    uint64_t got = 0;
    for (;;) {
        const void* block = nullptr;
        size_t n = 0;
        la_int64_t offset = 0;
        const int d = archive_read_data_block(a.get(), &block, &n, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) {
            r.code = sevenzip_code(archive_errno(a.get()) == ENOMEM ? SEVENZIP_OUT_OF_MEMORY : SEVENZIP_DATA_ERROR);
            r.detail = library_words(a.get());
            return r;
        }
        // 7-Zip has no holes: a block that does not follow the last is a
        // decoder gone wrong, and its bytes would not be the file's.
        if (static_cast<uint64_t>(offset) != got) {
            r.code = sevenzip_code(SEVENZIP_DATA_ERROR);
            return r;
        }
        got += n;
        if (got > cap) {
            r.code = make_status_code(STATUS_INSTALLER, ERR_UNPACKS_TOO_LARGE);
            return r;
        }
        if (n) {
            md5.update(block, n);
            if (!sink.write(block, n)) {
                r.local = sink.error();
                return r;
            }
        }
        // The one warning of a data read: the entry's last block does not
        // match the CRC-32 its header gives.
        if (d == ARCHIVE_WARN) {
            r.code = sevenzip_code(SEVENZIP_CRC_ERROR);
            r.detail = library_words(a.get());
            return r;
        }
    }
    if (sized && got != declared) {
        r.code = sevenzip_code(SEVENZIP_DATA_ERROR);
        r.detail = "its entry unpacked to " + std::to_string(got) + " of the " + std::to_string(declared) +
                   " bytes its header declares";
        return r;
    }
    h = archive_read_next_header(a.get(), &entry);
    if (h != ARCHIVE_EOF) {
        if (h < ARCHIVE_WARN) {
            header_failure(a.get(), &r);
        } else {
            r.code = sevenzip_code(SEVENZIP_ARCHIVE_ERROR);
            r.detail = "it holds more than one entry";
        }
        return r;
    }
    const status_t s = sink.finish(out);
    if (s) {
        r.local = s;
        return r;
    }
    r.md5 = md5.final_hex();
    return r;
}

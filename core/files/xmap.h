#pragma once
// The mapped reader and its scanner for the installer's line-oriented text
// formats (and a few little binary reads).
//
// A file (or an embedded "RESOURCE:" file) is mapped read-only and walked
// front to back with a cursor; parsers compare cursor with end to know when
// they are done. Blanks are '\t' and ' '; a line ends at 0, '\n', '\r' or at
// end. Relative paths must be Skyrelm-System relative with '/' only: anything
// else raises a broken-contract alert.
#include <cstdint>
#include <string>

enum xmap_file_type { XMAP_BINARY = 10000, XMAP_TEXT = 10001 };

class xmap {
public:
    uint32_t swap = 0;            // 1: binary values are big-endian (header 'a')
    std::string path;             // as the caller gave it, for messages
    const char* start = nullptr;  // first loaded byte; null when not loaded
    const char* cursor = nullptr; // next byte to read; start <= cursor <= end
    const char* end = nullptr;    // one past the last byte
    uint32_t borrowed = 0;        // 1: bytes belong to the program's resources

    xmap() = default;
    explicit xmap(const std::string& file_path, int64_t offset = 0, int64_t length = 0);
    ~xmap();
    xmap(const xmap&) = delete;
    xmap& operator=(const xmap&) = delete;

    // Loads the file (length 0 = to its end); start stays null when the file
    // is missing, unreadable, empty or cannot be mapped.
    void open(const std::string& file_path, int64_t offset = 0, int64_t length = 0);
    void close();
    bool loaded() const { return start != nullptr; }

    // Checks the standard header and leaves the cursor on the first body byte.
    // versions: accepted versions ended by 0. keyword: the format's keyword
    // line, or null. notice: receives the rest of the version line, or null.
    // Answers the accepted version found, or 0.
    int check_file(int type, const int* versions, const char* keyword, std::string* notice);

    int is_line_end() const;
    int is_blank() const;
    // Keyword followed by a blank, by the line end (line_end_ok) or by the
    // delimiter (not consumed); otherwise the cursor stays after the blanks.
    int match_word(const char* keyword, int line_end_ok, char delimiter);
    // Keyword at the start of the rest of the line (a longer word counts);
    // on success the rest of the line is skipped.
    int match_line_prefix(const char* keyword);

    void read_word(std::string* out);
    void read_line(std::string* out);      // also skips to the next non-empty line
    void read_line_raw(std::string* out);  // keeps leading blanks after the first
    int read_until(std::string* out, char delimiter);  // 1 when the delimiter was consumed
    void read_field(std::string* out, char delimiter);
    int32_t read_int();
    double read_double();

    // Little-endian unless swap is set; 0 and a warning past the end.
    uint8_t read_byte();
    int16_t read_int16();
    int32_t read_int32();

private:
    void skip_blanks();
    void skip_line_ends_and_blanks();
    bool has_bytes(size_t n);

    void* map_base_ = nullptr;  // view of the file, when not borrowed
    size_t map_length_ = 0;
    bool heap_ = false;         // the view was read into malloc'ed memory
};

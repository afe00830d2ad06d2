// Sections: tokens | literal groups | scan | program | placeholders
#include "translation_sources.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// ---------------------------------------------------------------- tokens

// Just enough of C++ to find calls and their string literals: comments,
// character literals and preprocessor lines are skipped; adjacent string
// literals are one text, as the compiler joins them.
struct token {
    // A STRING token holds the decoded value of one literal; PUNCT is one character, or "->" or
    // "::".
    enum kind_t { IDENT, STRING, PUNCT } kind;
    std::string text;  // identifier, punctuation, or the literal's value
    // For a literal, this is the line on which the literal starts.
    int line;
};

int hex_value(char c)
{
    // A return of -1 ends a \x escape at the first character that is not a hex digit.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the body of a literal starting after its opening quote; returns
// the index after the closing quote.
size_t read_literal(const std::string& s, size_t i, std::string* value)
{
    // An escaped quote is consumed by the escape branch, so only an unescaped quote ends the loop.
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        // A backslash as the last character of the source is kept as it is.
        if (c != '\\' || i >= s.size()) {
            *value += c;
            continue;
        }
        c = s[i++];
        switch (c) {
        case 'n': *value += '\n'; break;
        case 'r': *value += '\r'; break;
        case 't': *value += '\t'; break;
        case '0': *value += '\0'; break;
        // Hex digits are read for as long as they last, and the value is cut to one char: "\xC3"
        // followed by "\xA9" gives two bytes.
        case 'x': {
            int v = 0;
            while (i < s.size() && hex_value(s[i]) >= 0) v = v * 16 + hex_value(s[i++]);
            *value += static_cast<char>(v);
            break;
        }
        default: *value += c; break;  // \" \\ \'
        }
    }
    // The returned index is one past the closing quote.
    return i + 1;
}

std::vector<token> tokenize(const std::string& s)
{
    std::vector<token> tokens;
    int line = 1;
    // This stays true until the first non-blank character of a line, so only a "#" there starts a
    // directive.
    bool line_start = true;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n') {
            ++line;
            line_start = true;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (line_start && c == '#') {  // preprocessor line, with continuations
            while (i < s.size() && !(s[i] == '\n' && s[i - 1] != '\\')) ++i;
            continue;
        }
        line_start = false;
        // The newline is left in place so that the line count stays right.
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            const size_t end = s.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? s.size() : end + 2;
            // The newlines inside a block comment are counted; an unclosed comment runs to the end
            // of the source.
            line += static_cast<int>(std::count(s.begin() + i, s.begin() + stop, '\n'));
            i = stop;
            continue;
        }
        if (c == '\'') {
            ++i;
            while (i < s.size() && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
            ++i;
            continue;
        }
        if (c == '"') {
            token t{token::STRING, "", line};
            // Each literal is its own token; argument_texts and the catalogue scan join adjacent
            // ones.
            i = read_literal(s, i + 1, &t.text);
            tokens.push_back(t);
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
            // A prefixed literal (u8"..", L"..") counts as its literal.
            if (j < s.size() && s[j] == '"' && (s.compare(i, j - i, "u8") == 0 || s.compare(i, j - i, "L") == 0)) {
                i = j;
                continue;
            }
            tokens.push_back({token::IDENT, s.substr(i, j - i), line});
            i = j;
            continue;
        }
        // "->" is kept whole so that is_member_access can recognize it.
        if (c == '-' && i + 1 < s.size() && s[i + 1] == '>') {
            tokens.push_back({token::PUNCT, "->", line});
            i += 2;
            continue;
        }
        if (c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
            tokens.push_back({token::PUNCT, "::", line});
            i += 2;
            continue;
        }
        tokens.push_back({token::PUNCT, std::string(1, c), line});
        ++i;
    }
    return tokens;
}

// ---------------------------------------------------------------- literal groups

// The texts of the argument list that opens at tokens[open] ("("): every run
// of adjacent literals at the call's own level. `end` receives the index of
// the closing parenthesis.
std::vector<std::pair<std::string, int>> argument_texts(const std::vector<token>& tokens, size_t open, size_t* end)
{
    std::vector<std::pair<std::string, int>> texts;
    // Every bracket kind raises the depth, so literals inside nested calls, subscripts or braced
    // lists, such as {name("not this")}, sit deeper than 1 and are ignored.
    int depth = 0;
    bool in_group = false;
    size_t i = open;
    for (; i < tokens.size(); ++i) {
        const token& t = tokens[i];
        if (t.kind == token::PUNCT && (t.text == "(" || t.text == "[" || t.text == "{")) ++depth;
        if (t.kind == token::PUNCT && (t.text == ")" || t.text == "]" || t.text == "}")) {
            if (--depth == 0) break;
        }
        // Adjacent literals at depth 1 form one text, and any other token ends the group. In
        // translate(demo ? "Demo text" : "Full text"), the "?" and ":" give two texts.
        if (t.kind == token::STRING && depth == 1) {
            if (in_group) texts.back().first += t.text;
            else texts.push_back({t.text, t.line});
            in_group = true;
        } else {
            in_group = false;
        }
    }
    *end = i;
    return texts;
}

bool is_member_access(const std::vector<token>& tokens, size_t i)
{
    return i > 0 && tokens[i - 1].kind == token::PUNCT &&
           (tokens[i - 1].text == "." || tokens[i - 1].text == "->");
}

}  // namespace

// ---------------------------------------------------------------- scan

std::vector<source_text> scan_translated_literals(const std::string& source, const std::string& where_prefix,
                                                  bool catalogue)
{
    const std::vector<token> tokens = tokenize(source);
    std::vector<source_text> found;
    // Each text's place is recorded as the prefix, a colon and the line of its first literal.
    auto add = [&](const std::string& text, int line, bool plural) {
        found.push_back({text, where_prefix + ":" + std::to_string(line), plural});
    };

    std::string function;  // the catalogue function the scan is in, if any
    int function_depth = -1, depth = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const token& t = tokens[i];
        if (t.kind == token::PUNCT && t.text == "{") ++depth;
        // The depth is lowered before the comparison, so the brace that closes the catalogue
        // function's body clears the function name.
        if (t.kind == token::PUNCT && t.text == "}" && --depth == function_depth) function.clear();

        // A name followed by "(" counts as a call unless "." or "->" comes before it; a qualified
        // ns::translate still counts.
        const bool call = t.kind == token::IDENT && i + 1 < tokens.size() && tokens[i + 1].text == "(" &&
                          !is_member_access(tokens, i);
        if (call && (t.text == "translate" || t.text == "translate_plural" || t.text == "translatable")) {
            size_t end = i + 1;
            const auto texts = argument_texts(tokens, i + 1, &end);
            for (size_t k = 0; k < texts.size(); ++k)
                add(texts[k].first, texts[k].second, t.text == "translate_plural" && k + 1 == texts.size() && k > 0);
            continue;
        }
        // The catalogue: a lookup function "..._text(int ...)" whose literals
        // are the messages get_error_message translates.
        if (catalogue && call && function.empty() && t.text.size() > 5 &&
            t.text.compare(t.text.size() - 5, 5, "_text") == 0 && i + 2 < tokens.size() && tokens[i + 2].text == "int") {
            size_t close = i + 1;
            // This call is made only for the index of the closing parenthesis.
            argument_texts(tokens, i + 1, &close);
            // Only a definition enters: the parameter list must be followed by "{". That "{" is
            // counted on the next pass, so function_depth is the depth its matching "}" returns
            // to.
            if (close + 1 < tokens.size() && tokens[close + 1].text == "{") {
                function = t.text;
                function_depth = depth;
            }
            continue;
        }
        // Inside a catalogue function, "return" followed by literals records their joined text;
        // "return nullptr" and returns of non-literals are skipped.
        if (!function.empty() && t.kind == token::IDENT && t.text == "return" && i + 1 < tokens.size() &&
            tokens[i + 1].kind == token::STRING) {
            std::string text;
            size_t k = i + 1;
            for (; k < tokens.size() && tokens[k].kind == token::STRING; ++k) text += tokens[k].text;
            add(text, tokens[i + 1].line, false);
        }
    }
    return found;
}

// ---------------------------------------------------------------- program

namespace {

void list_sources(const std::string& dir, const std::string& relative, std::vector<std::string>* out)
{
    // A folder that cannot be opened adds nothing and reports no error.
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    // The names are sorted so that the order of files, and so the first place recorded for each
    // text, does not depend on the directory order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            list_sources(path, relative + name + "/", out);
        } else {
            const size_t dot = name.rfind('.');
            const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
            // Only files ending in .cpp or .h are scanned; each is stored with its path relative
            // to the source root.
            if (ext == ".cpp" || ext == ".h") out->push_back(relative + name);
        }
    }
}

}  // namespace

std::map<std::string, source_text> program_texts(const std::string& source_dir)
{
    std::vector<std::string> files;
    // Only the app, core and tools trees are searched.
    for (const char* top : {"app", "core", "tools"}) list_sources(source_dir + "/" + top, std::string(top) + "/", &files);
    std::map<std::string, source_text> texts;
    for (const std::string& file : files) {
        // The translation engine's own literals are its examples, not texts.
        if (file.rfind("core/services/translate.", 0) == 0) continue;
        std::ifstream in(source_dir + "/" + file, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        // Only FILE_status.cpp is scanned for catalogue returns.
        const bool catalogue = file == "core/files/FILE_status.cpp";
        for (const source_text& t : scan_translated_literals(content.str(), file, catalogue)) {
            if (t.english.empty()) continue;
            // The first occurrence keeps its place, and the plural flag is set if any occurrence
            // is a plural.
            auto inserted = texts.emplace(t.english, t);
            if (t.plural) inserted.first->second.plural = true;
        }
    }
    return texts;
}

std::string translation_file_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // This reverses unescape for newline and CR only; backslashes are written as they are.
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// ---------------------------------------------------------------- placeholders

placeholder_set placeholders_of(const std::string& text)
{
    placeholder_set result;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        // A placeholder needs at least one digit, then ":", then a closing "%"; the name between
        // may hold spaces. In "%x:not% %:none%" no "%" qualifies, so all four count as stray.
        const size_t close = j < text.size() && text[j] == ':' && j > i + 1 ? text.find('%', j + 1) : std::string::npos;
        if (close != std::string::npos) {
            // The set holds each distinct placeholder once, so "%2:b% then %1:a% and %2:b%" gives
            // two.
            result.placeholders.insert(text.substr(i, close - i + 1));
            i = close + 1;
        } else {
            // A stray "%" counts once: "%1:progress%% done" has one placeholder and one stray.
            ++result.stray_percent;
            ++i;
        }
    }
    return result;
}

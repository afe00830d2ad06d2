#pragma once
// Names that pass through the C library's multibyte conversion (an archive's
// UTF-16 entry names, for one) are UTF-8 here whatever the user's locale:
// while an object of this class lives, its thread converts as UTF-8; the
// other threads keep their locale. Without a UTF-8 locale on the system the
// thread keeps the process's own.
#include <locale.h>

class FILE_utf8_on_this_thread {
public:
    FILE_utf8_on_this_thread() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)))
    {
        if (utf8_) previous_ = uselocale(utf8_);
    }
    ~FILE_utf8_on_this_thread()
    {
        if (!utf8_) return;
        uselocale(previous_);
        freelocale(utf8_);
    }
    FILE_utf8_on_this_thread(const FILE_utf8_on_this_thread&) = delete;
    FILE_utf8_on_this_thread& operator=(const FILE_utf8_on_this_thread&) = delete;

private:
    locale_t utf8_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

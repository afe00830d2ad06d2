// Placeholder until the translation engine lands: English passes through.
#include "ui/translate.h"

std::string translate(const std::string& english, int) { return english; }

std::string translate_plural(long count, const std::string& singular, const std::string& plural)
{
    return count == 1 ? singular : plural;
}

std::string fill_template(const std::string& text, const std::vector<std::string>&) { return text; }

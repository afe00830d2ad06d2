#pragma once
// Interface texts are English literals translated at the point of use.
#include <string>
#include <vector>

enum translate_dictionary { DICT_STRING = 0, DICT_GENITIVE = 1 };

std::string translate(const std::string& english, int dictionary = DICT_STRING);
std::string translate_plural(long count, const std::string& singular, const std::string& plural);
// Replaces "%N:name%" placeholders with params[N-1].
std::string fill_template(const std::string& text, const std::vector<std::string>& params);

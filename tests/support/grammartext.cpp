/*
 * Renumbers identifiers in one pass over the regex matches, copying the text between them
 * unchanged.
 */
#include "grammartext.h"

#include <map>
#include <regex>

namespace testsupport {

std::string IdsInOrderOfAppearance(const std::string &text)
{
    static const std::regex id(R"((id="|id:)([0-9]+))");
    std::map<std::string, int> numbers;
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), id), end; it != end; ++it) {
        out.append(last, text.cbegin() + it->position());
        // emplace leaves a known number's entry alone: id="70" id:9 id:70 becomes id="1" id:2
        // id:1.
        auto found = numbers.emplace((*it)[2].str(), static_cast<int>(numbers.size()) + 1).first;
        out += (*it)[1].str() + std::to_string(found->second);
        last = text.cbegin() + it->position() + it->length();
    }
    out.append(last, text.cend());
    return out;
}

} // namespace testsupport

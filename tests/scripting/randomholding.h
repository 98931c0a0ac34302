// Random grammars of structures that hold one another and themselves, with
// script elements of one language, for the tests that map them with
// outcomes recalled and anew.
#ifndef TRELLAN_TEST_RANDOMHOLDING_H
#define TRELLAN_TEST_RANDOMHOLDING_H

#include "mappingcases.h"

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace mappingcases {

class RandomHoldingGrammars {
public:
    // alone: scripts judged alone by their text; sharing: scripts that reach
    // what the others share, each of which Top runs before a structure it
    // holds with the chance sharingFirst (percent); first: a script Top
    // runs before all (none when empty).
    RandomHoldingGrammars(unsigned seed, std::vector<const char *> alone, std::vector<const char *> sharing,
                          std::string language, int sharingFirst, std::string first = std::string())
        : random_(seed), alone_(std::move(alone)), sharing_(std::move(sharing)), language_(std::move(language)),
          sharingFirst_(sharingFirst), first_(std::move(first))
    {
    }

    // Top runs scripts that share state around the structures it holds;
    // each structure holds another or itself first, then numbers and
    // scripts, a few of them sharing state too.  *sharing: a script that
    // shares state is in it.
    std::string Grammar(bool *sharing = nullptr)
    {
        bool shares = false;
        const int structures = Pick(1, 3);
        std::ostringstream s;
        s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.17\"><grammar name=\"g\" "
             "start=\"Top\"><structures>\n<structure name=\"Top\">\n";
        if (!first_.empty()) {
            shares = true;
            s << ScriptElement("first", first_, language_);
        }
        for (int i = 0; i < Pick(1, 3); i++) {
            if (Chance(sharingFirst_)) {
                shares = true;
                s << ScriptElement("top" + std::to_string(i), Choose(sharing_), language_);
            }
            s << "<structref name=\"t" << i << "\" structure=\"S" << Pick(0, structures - 1)
              << "\" repeatmin=\"0\" repeatmax=\""
              << (Chance(50) ? std::string("unlimited") : std::to_string(Pick(1, 3))) << "\"/>\n";
        }
        s << "</structure>\n";
        for (int k = 0; k < structures; k++) {
            s << "<structure name=\"S" << k << "\">\n<structref name=\"again\" structure=\"S"
              << (Chance(70) ? k : Pick(0, structures - 1)) << "\" repeatmin=\"0\" repeatmax=\"unlimited\"/>\n";
            const int elements = Pick(1, 3);
            for (int e = 0; e < elements; e++) {
                const std::string name = "e" + std::to_string(e);
                const int kind = Pick(0, 9);
                if (kind < 2) {
                    s << "<number name=\"" << name << "\" type=\"integer\" length=\"" << Pick(1, 7)
                      << "\" lengthunit=\"bit\"/>\n";
                } else if (kind < 3) {
                    s << "<number name=\"" << name << "\" type=\"integer\" length=\"1\" mustmatch=\"yes\">"
                      << "<fixedvalue name=\"v\" value=\"" << Pick(0, 1) << "\"/></number>\n";
                } else if (kind < 9) {
                    s << ScriptElement(name, Choose(alone_), language_);
                } else {
                    shares = true;
                    s << ScriptElement(name, Choose(sharing_), language_);
                }
            }
            s << "<number name=\"n\" type=\"integer\" length=\"" << Pick(1, 8) << "\" lengthunit=\"bit\"/>\n";
            s << "</structure>\n";
        }
        s << "</structures></grammar></tgrm>\n";
        if (sharing)
            *sharing = shares;
        return s.str();
    }

    std::vector<uint8_t> Bytes()
    {
        std::vector<uint8_t> bytes(static_cast<size_t>(Pick(1, 3)));
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(Pick(0, 3));
        return bytes;
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool Chance(int percent) { return Pick(0, 99) < percent; }
    const char *Choose(const std::vector<const char *> &from)
    {
        return from[static_cast<size_t>(Pick(0, static_cast<int>(from.size()) - 1))];
    }
    std::mt19937 random_;
    std::vector<const char *> alone_;
    std::vector<const char *> sharing_;
    std::string language_;
    int sharingFirst_;
    std::string first_;
};

} // namespace mappingcases

#endif

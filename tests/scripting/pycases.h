// Running Python scripts for the scripting tests, both ways: through a plain
// python3.11 with the built modules `_ostrix` and `ostrix` from the build
// tree, and through a Python engine of the program.  A script's output is its
// printed lines, "error: <Type>: <text>" for an exception that leaves its top
// level and "load error: <Type>: <text>" when it does not compile, so the two
// ways compare line for line.
#ifndef TRELLAN_TEST_PYCASES_H
#define TRELLAN_TEST_PYCASES_H

#include "luacases.h"

namespace pycases {

using luacases::Case;
using luacases::Message;
using luacases::MessageLog;

// The output of messages written by a Python engine.
std::string OutputOf(const std::vector<Message> &messages);

// A Python engine of its own (mode 1) writing to a MessageLog.
class Engine : public luacases::Engine {
public:
    Engine() : luacases::Engine(SCRIPT_LANGUAGE_PYTHON) {}
    std::string output() const override { return pycases::OutputOf(log.messages); }
};

std::string RunEmbedded(const std::string &script);
// The command line of python3.11 with PYTHONPATH at the built modules.
std::string PlainPython();
// Through python3.11 with PYTHONPATH at the built modules.
std::string RunPlain(const std::string &script);

// Runs every case both ways: the outputs agree and are the expected one.
void RunCases(const std::vector<Case> &cases);

} // namespace pycases

#endif

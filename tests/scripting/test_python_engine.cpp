// The Python engine: output, failures, the namespace of each engine, calls
// and their return values, and the interpreter's isolation.
#include "pycases.h"

#include "bytearray.h"
#include "log.h"
#include "qorstring.h"
#include "qoscript.h"
#include "scriptengineapi.h"
#include "testsupport.h"

using luacases::Case;
using luacases::Text;
using pycases::RunCases;

TEST(PythonEngine, Output)
{
    RunCases({
        {"print gives one message per line", "print('a', 1, None)\nprint()\nprint('x\\ny')\n", "a 1 None\n\nx\ny\n"},
        {"text without a line feed waits for one", "import sys\nsys.stdout.write('x')\nprint('y')\n", "xy\n"},
        {"an exception of the top level is shown with its text",
         "print('before')\nraise ValueError('bad value')\nprint('after')\n", "before\nerror: ValueError: bad value\n"},
        {"a Python 2 print statement names its line", "x = 1\nprint 'old'\n",
         "load error: SyntaxError: Missing parentheses in call to 'print'. Did you mean print(...)?\n"},
        {"the interface without an import", "print(ENDIAN_BIG, ostrix.ENDIAN_LITTLE, Value().getType())\n", "2 3 0\n"},
    });
}

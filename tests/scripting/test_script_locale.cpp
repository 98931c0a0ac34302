// Scripts write and read numbers as in the C locale whatever locale the
// process has (Qt makes the user's the process's): in a comma-decimal locale
// the embedded Lua wrote 1.5 as "1,5", unlike lua5.2 and the Python engine.
#include "commalocale.h"
#include "luacases.h"
#include "pycases.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kLua[] = R"lua(print(1.5, tostring(-0.25), string.format("%.2f %g", 2.5, 1e-7), 1.5 .. "", tonumber("1.5"),
      tonumber("1,5"), 2^0.5)
)lua";

const char kPython[] = R"py(print(1.5, str(-0.25), "%.2f %g" % (2.5, 1e-7), float("1.5"), 2 ** 0.5)
)py";

} // namespace

TEST(ScriptLocale, NumbersAsInTheCLocaleInACommaDecimalLocale)
{
    // lua5.2 itself runs in the C locale: the oracle.
    const std::string lua = luacases::RunPlain(kLua);
    ASSERT_EQ(lua, "1.5\t-0.25\t2.50 1e-07\t1.5\t1.5\tnil\t1.4142135623731\n");
    const std::string python = pycases::RunEmbedded(kPython);
    ASSERT_EQ(python, "1.5 -0.25 2.50 1e-07 1.5 1.4142135623730951\n");
    testsupport::CommaDecimalLocale comma;
    if (!comma.active())
        GTEST_SKIP() << "no comma-decimal locale: " << comma.why();
    EXPECT_EQ(luacases::RunEmbedded(kLua), lua);
    EXPECT_EQ(pycases::RunEmbedded(kPython), python);
}

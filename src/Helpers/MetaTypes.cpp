/*
 * The static's initializer does the registering, so later calls do nothing and concurrent first
 * calls wait until it has finished.
 */
#include "Helpers/MetaTypes.h"

void registerTrellanMetaTypes()
{
    static const bool done = [] {
        qRegisterMetaType<LINE_NUMBER_FORMAT>("LINE_NUMBER_FORMAT");
        qRegisterMetaType<NUMBER_DISPLAY_TYPE>("NUMBER_DISPLAY_TYPE");
        qRegisterMetaType<FILEPOS>("FILEPOS");
        qRegisterMetaType<HGRAMMAR>("HGRAMMAR");
        qRegisterMetaType<HSCRIPT>("HSCRIPT");
        return true;
    }();
    (void)done;
}

/*
 * Registers the embedded Application resources once, on the first call.
 */
#include "Application/ApplicationResources.h"

#include <QtGlobal>

void initApplicationResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(Application);
        return true;
    }();
    (void)done;
}

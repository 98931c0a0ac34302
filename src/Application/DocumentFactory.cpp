/*
 * Fallbacks for kinds whose new documents need no file extension or extra connections.
 */
#include "Application/DocumentFactory.h"

TrellanDocument *DocumentFactory::createNew(const QString &) { return create(); }

void DocumentFactory::connectDocument(DocumentController *, TrellanDocument *) {}

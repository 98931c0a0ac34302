// A remote URL dropped on a document or chosen in a start window: fetched
// into the private per-user folder and opened as a document.
#ifndef TRELLAN_URLDOWNLOAD_H
#define TRELLAN_URLDOWNLOAD_H

#include <QUrl>

class DocumentController;

class UrlDownload
{
public:
    // False when nothing was started (a download of that URL is under way).
    static bool start(const QUrl &url, DocumentController *controller);
    // The folder the downloads are kept in while their documents are open.
    static QString folder();
};

#endif

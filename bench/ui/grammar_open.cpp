// Opening a grammar of 5,000 structures of 10 elements each (written here,
// removed at the end) into a grammar document: the time from constructing
// the window to its painted tree (top-level structures expanded, as the
// document opens), split into reading the file, building the tree and
// showing it; then expanding every row and painting the end of the tree.
//
//   grammar_open [structures] [elements]     (default 5000 10)
#include "document_bench_support.h"

#include "GrammarDocumentQT/GrammarDocument.h"
#include "GrammarDocumentQT/GrammarTreeItem.h"
#include "GrammarDocumentQT/GrammarTreeModel.h"

#include "Application/GrammarManager.h"
#include "grammarmgr.h"

#include <QApplication>
#include <QFile>
#include <QTreeView>

using namespace benchdoc;

namespace {

bool writeGrammar(const QString &path, int structures, int elements)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tgrm>\n<tgrm version=\"1.17\">\n"
               "<grammar name=\"Big\" start=\"id:1\" fileextension=\"big\">\n");
    int id = 1;
    for (int s = 0; s < structures; ++s) {
        file.write("<structure name=\"s" + QByteArray::number(s) + "\" id=\"" + QByteArray::number(id++) + "\">\n");
        for (int e = 0; e < elements; ++e)
            file.write("    <number name=\"e" + QByteArray::number(e) + "\" id=\"" + QByteArray::number(id++) +
                       "\" type=\"integer\" length=\"2\"/>\n");
        file.write("</structure>\n");
    }
    file.write("</grammar>\n</tgrm>\n");
    return file.error() == QFile::NoError;
}

} // namespace

int main(int argc, char **argv)
{
    auto home = privateHome();
    QApplication app(argc, argv);
    const int structures = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int elements = argc > 2 ? std::atoi(argv[2]) : 10;
    const QString path = home->path() + QStringLiteral("/big.grammar");
    if (!writeGrammar(path, structures, elements)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    // The core reader alone, for the share of the window layer below: the
    // first read also grows the heap, the second is what the document pays.
    auto start = Clock::now();
    double read = 0, firstRead = 0;
    for (int pass = 0; pass < 2; ++pass) {
        start = Clock::now();
        char version[20] = {};
        HGRAMMAR grammar = nullptr;
        QOstrixString corePath(path);
        if (GrammarMgrReadGrammarFile(GrammarManager::grammarMgr(), version, corePath.coreString(), nullptr,
                                      &grammar) == RC_SUCCESS) {
            (pass == 0 ? firstRead : read) = milliseconds(Clock::now() - start);
            GrammarMgrUnregisterGrammar(GrammarManager::grammarMgr(), nullptr, grammar);
            GrammarDestroy(grammar);
        }
    }
    const quint64 scansBefore = GrammarTreeItem::siblingScans();
    start = Clock::now();
    auto *document = new GrammarDocument(nullptr, HGRAMMAR(nullptr));
    const double construct = milliseconds(Clock::now() - start);
    start = Clock::now();
    QOstrixString corePath(path);
    if (!document->openFile(corePath.coreString()) || !document->loadDocument(corePath.coreString())) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(path));
        return 1;
    }
    document->setWindowFilePath(path);
    const double load = milliseconds(Clock::now() - start);
    start = Clock::now();
    document->resize(1200, 800);
    document->show();
    QApplication::processEvents();
    document->treeView()->viewport()->repaint();
    const double show = milliseconds(Clock::now() - start);
    start = Clock::now();
    document->treeView()->expandAll();
    document->treeView()->scrollToBottom();
    QApplication::processEvents();
    document->treeView()->viewport()->repaint();
    const double expandAll = milliseconds(Clock::now() - start);

    std::printf("grammar of %d structures x %d elements, %d x %d window, platform %s\n", structures, elements,
                document->width(), document->height(), QApplication::platformName().toLocal8Bit().constData());
    std::printf("open to a shown tree %8.2f ms (window %.2f, read and build tree %.2f, show and paint %.2f)\n",
                construct + load + show, construct, load, show);
    std::printf("of which the core reader takes about %.2f ms (read on its own; %.2f ms the first time, which "
                "grows the heap)\n",
                read, firstRead);
    std::printf("expand every row and paint the end %8.2f ms\n", expandAll);
    std::printf("rows searched among their siblings: %llu\n",
                static_cast<unsigned long long>(GrammarTreeItem::siblingScans() - scansBefore));
    delete document;
    return 0;
}

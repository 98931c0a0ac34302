// What the grammar library adds to start-up: the time to make the library
// (registry, folder, reading every installed grammar's header) with N
// grammar files in the folder against an empty folder, and a rescan of an
// unchanged folder.  Each run makes a fresh library; the medians are printed.
//   library_scan [grammars (200)] [runs (15)] [bytes of structures per grammar (20000)]
// The goal: 200 grammars add at most 100 ms.
#include "Application/GrammarManager.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

QByteArray grammar(int index, int bodyBytes)
{
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tgrm version=\"1.12\">\n"
                      "  <grammar name=\"Format " +
                      QByteArray::number(index) + "\" start=\"File\" author=\"Bench\" fileextension=\"f" +
                      QByteArray::number(index) + ",g" + QByteArray::number(index) + "\" uti=\"bench.format" +
                      QByteArray::number(index) + "\" complete=\"yes\">\n    <structures>\n";
    for (int s = 0; text.size() < bodyBytes; ++s)
        text += "      <structure name=\"Part" + QByteArray::number(s) +
                "\">\n        <number name=\"size\" type=\"integer\" length=\"4\"/>\n"
                "        <binary name=\"data\" length=\"size\"/>\n      </structure>\n";
    text += "      <structure name=\"File\">\n        <binary name=\"all\" length=\"4\"/>\n      </structure>\n"
            "    </structures>\n  </grammar>\n</tgrm>\n";
    return text;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds to make the library, per run.
std::vector<double> timeConstruction(int runs, size_t expected)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        GrammarManager *library = GrammarManager::instance();
        times.push_back(clock.nsecsElapsed() / 1e6);
        if (size_t(library->installedGrammars().size()) != expected) {
            std::fprintf(stderr, "listed %d grammars, expected %zu\n", int(library->installedGrammars().size()),
                         expected);
            std::exit(1);
        }
        GrammarManager::deleteInstance();
    }
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    const int grammars = argc > 1 ? std::atoi(argv[1]) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
    const int bodyBytes = argc > 3 ? std::atoi(argv[3]) : 20000;
    QTemporaryDir root(QStringLiteral("/tmp/trellan-scan-XXXXXX"));
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
        const QString folder = root.path() + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(name, folder.toUtf8());
    }
    // The catalogue request goes to a closed local port, never to the network.
    qputenv("TRELLAN_GRAMMAR_SITE", "https://127.0.0.1:1");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication::setApplicationName(QStringLiteral("Trellan"));
    QCoreApplication::setOrganizationName(QStringLiteral("Ostrix"));
    QApplication application(argc, argv);

    // Warm-up: the first library pays for loading the network and XML code.
    GrammarManager::instance();
    GrammarManager::deleteInstance();
    const double empty = median(timeConstruction(runs, 0));

    const QDir folder = GrammarManager::grammarsFolder();
    qint64 bytes = 0;
    for (int i = 0; i < grammars; ++i) {
        QFile file(folder.filePath(QStringLiteral("format%1.grammar").arg(i, 4, 10, QLatin1Char('0'))));
        const QByteArray text = grammar(i, bodyBytes);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return 1;
        bytes += text.size();
    }
    const double full = median(timeConstruction(runs, size_t(grammars)));

    GrammarManager *library = GrammarManager::instance();
    std::vector<double> rescans;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        library->loadInstalledGrammars();
        rescans.push_back(clock.nsecsElapsed() / 1e6);
    }
    GrammarManager::deleteInstance();

    std::printf("grammars: %d files, %lld bytes in all; median of %d runs\n", grammars, static_cast<long long>(bytes),
                runs);
    std::printf("library made, empty folder: %.2f ms\n", empty);
    std::printf("library made, %d grammars: %.2f ms\n", grammars, full);
    std::printf("added by the scan: %.2f ms (goal: at most 100)\n", full - empty);
    std::printf("rescan of the unchanged folder: %.2f ms\n", median(rescans));
    return 0;
}

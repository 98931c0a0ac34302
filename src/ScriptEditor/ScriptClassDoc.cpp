/*
 * Turns the XML descriptions of the scripting classes into records and the records into HTML.
 * load() walks a folder, has read() parse its files one by one and sorts the result; classPage()
 * and methodPage() then format a record without going back to the XML. Missing elements become
 * empty strings along the way, so the page functions test for empty fields instead of for errors.
 */
#include "ScriptEditor/ScriptClassDoc.h"

#include <QDirIterator>
#include <QDomDocument>
#include <QFile>

#include <algorithm>

// Stays outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void initClassDocResources() { Q_INIT_RESOURCE(ostrix_classdoc); }

namespace ScriptClassDocs {

namespace {
// Searches all descendants, not just children, and takes the first in document order. With no
// match, item(0) is a null node and the text is empty.
QString firstText(const QDomElement &parent, const QString &tag)
{
    return parent.elementsByTagName(tag).item(0).toElement().text();
}

// The first paragraph of a description without its nested paragraphs and
// sections (author, date, return, see also).
QString descriptionText(const QDomElement &description)
{
    QDomElement para = description.elementsByTagName(QStringLiteral("para")).item(0).toElement();
    if (para.isNull())
        return QString();
    for (const QString &tag : {QStringLiteral("para"), QStringLiteral("simplesect")}) {
        QDomNodeList nested = para.elementsByTagName(tag);
        // Runs backwards because the node list follows the tree: with 3 matches, removing index 2
        // first leaves 0 and 1 where they were.
        for (int i = nested.count() - 1; i >= 0; --i) {
            QDomNode node = nested.item(i);
            node.parentNode().removeChild(node);
        }
    }
    return para.text().simplified();
}

// Direct children only: a member's description is not its class's.
QDomElement lastChildNamed(const QDomElement &parent, const QString &tag)
{
    QDomElement found;
    for (QDomElement child = parent.firstChildElement(tag); !child.isNull(); child = child.nextSiblingElement(tag))
        found = child;
    return found;
}

QString escaped(const QString &text) { return text.toHtmlEscaped(); }
} // namespace

// Does not return null: on failure the record comes back with the fields filled so far.
ScriptClassDocPtr read(const QString &path)
{
    auto doc = ScriptClassDocPtr::create();
    QFile file(path);
    QDomDocument dom;
    if (!file.open(QIODevice::ReadOnly) || !dom.setContent(&file))
        return doc;
    QDomElement compound = dom.elementsByTagName(QStringLiteral("compounddef")).item(0).toElement();
    if (compound.isNull())
        return doc;
    doc->name = firstText(compound, QStringLiteral("compoundname"));
    // The class's own description follows its member sections.
    QDomElement own = lastChildNamed(compound, QStringLiteral("detaileddescription"));
    // Without a direct child, the last description at any depth is taken, as the class's own one
    // comes last.
    if (own.isNull()) {
        QDomNodeList all = compound.elementsByTagName(QStringLiteral("detaileddescription"));
        own = all.item(all.count() - 1).toElement();
    }
    doc->description = descriptionText(own);
    // Methods are taken from the first section of the class; later sections are not read.
    QDomElement section = compound.elementsByTagName(QStringLiteral("sectiondef")).item(0).toElement();
    if (section.isNull())
        return doc;
    for (QDomElement member = section.firstChildElement(QStringLiteral("memberdef")); !member.isNull();
         member = member.nextSiblingElement(QStringLiteral("memberdef"))) {
        auto method = ScriptMethodDocPtr::create();
        method->name = firstText(member, QStringLiteral("name"));
        method->argsString = firstText(member, QStringLiteral("argsstring"));
        method->language = member.attribute(QStringLiteral("language"));
        method->description = descriptionText(member.firstChildElement(QStringLiteral("detaileddescription")));
        for (QDomElement param = member.firstChildElement(QStringLiteral("param")); !param.isNull();
             param = param.nextSiblingElement(QStringLiteral("param"))) {
            const QString type = firstText(param, QStringLiteral("type"));
            const QString name = firstText(param, QStringLiteral("declname"));
            // Type "long long" and name "position" become "long long position", which methodPage()
            // splits again at the last blank.
            method->parameters.append(type.isEmpty() ? name : type + QLatin1Char(' ') + name);
        }
        doc->methods.append(method);
    }
    return doc;
}

QList<ScriptClassDocPtr> load(const QString &folder)
{
    // Has to come before the iteration, or the default folder ":/classes/" may not be registered
    // yet.
    initClassDocResources();
    QList<ScriptClassDocPtr> docs;
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        docs.append(read(files.next()));
    // Resource folders iterate in no useful order.
    std::stable_sort(docs.begin(), docs.end(), [](const ScriptClassDocPtr &a, const ScriptClassDocPtr &b) {
        // A lower-case initial marks the module: "Script", "ostrix", "ByteArray" sort to "ostrix",
        // "ByteArray", "Script".
        const bool aModule = a->name.at(0).isLower(), bModule = b->name.at(0).isLower();
        if (aModule != bModule)
            return aModule;
        return a->name.compare(b->name, Qt::CaseInsensitive) < 0;
    });
    return docs;
}

QString classPage(const ScriptClassDoc &doc)
{
    // All text from the XML is escaped, so a "<" in a description shows as itself and does not
    // start a tag.
    return QStringLiteral("<h3>") + escaped(doc.name) + QStringLiteral("</h3>") + escaped(doc.description);
}

QString methodPage(const ScriptMethodDoc &doc)
{
    QString page = QStringLiteral("<h3>") + escaped(doc.name) + QStringLiteral("</h3>");
    page += QStringLiteral("<p><tt>") + escaped(doc.name + doc.argsString) + QStringLiteral("</tt></p>");
    if (!doc.language.isEmpty())
        page += QStringLiteral("<p><i>%1 scripts only.</i></p>").arg(escaped(doc.language));
    if (!doc.description.isEmpty())
        page += QStringLiteral("<p>") + escaped(doc.description) + QStringLiteral("</p>");
    if (!doc.parameters.isEmpty()) {
        page += QStringLiteral("<h4>Parameters:</h4>");
        for (const QString &parameter : doc.parameters) {
            // Types can hold blanks, names do not, so the last blank divides them: in "long long
            // position" it is at index 9, giving "long long" in italics and " position" plain.
            const int blank = parameter.lastIndexOf(QLatin1Char(' '));
            // The type in italics, the name as it is; a name without a type wholly in italics.
            if (blank < 0)
                page += QStringLiteral("<i>") + escaped(parameter) + QStringLiteral("</i>");
            else
                page += QStringLiteral("<i>") + escaped(parameter.left(blank)) + QStringLiteral("</i>") +
                        escaped(parameter.mid(blank));
            page += QStringLiteral("<br>");
        }
    }
    return page;
}

} // namespace ScriptClassDocs

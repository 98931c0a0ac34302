// What the script window tests share: running a script in an engine of the
// program with its printed lines collected, and reading the messages of a
// message model.
#ifndef TRELLAN_SCRIPTSUITEST_H
#define TRELLAN_SCRIPTSUITEST_H

#include "LogModel/LogModel.h"

#include "log.h"
#include "qoscript.h"
#include "scriptengineapi.h"
#include "scriptmodule.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>
#include <QtTest>

// A Log whose messages land in a model, with one source.
class CapturedMessages
{
public:
    CapturedMessages()
    {
        QCOMPARE_RC(LogCreate(&m_log));
        QCOMPARE_RC(LogSetSeverityMask(m_log, LOG_MASK_EVERYTHING));
        QCOMPARE_RC(LogSrcCreate(&m_source));
        QCOMPARE_RC(LogAttachSrc(m_log, m_source));
        QCOMPARE_RC(LogAttachDest(m_log, m_model.logDest()));
        m_model.setSeverityMask(LOG_MASK_EVERYTHING);
    }
    ~CapturedMessages()
    {
        LogDestroy(m_log);
        LogSrcDestroy(m_source);
    }
    Log *log() const { return m_log; }
    LogSrc *source() const { return m_source; }
    LogModel &model() { return m_model; }

    QStringList texts()
    {
        QCoreApplication::processEvents();
        QStringList out;
        for (int row = 0; row < m_model.rowCount(); ++row)
            out << m_model.message(row).text;
        return out;
    }
    // What the scripts printed, one entry a line.
    QStringList printed()
    {
        static const QRegularExpression line(QStringLiteral("^(?:Lua|Python): '(.*)'$"),
                                             QRegularExpression::DotMatchesEverythingOption);
        QStringList out;
        for (const QString &text : texts()) {
            const auto match = line.match(text);
            if (match.hasMatch())
                out << match.captured(1);
        }
        return out;
    }
    // Every message, for failure output.
    QString all() { return texts().join(QLatin1Char('\n')); }
    void clear()
    {
        QCoreApplication::processEvents();
        m_model.clear();
    }

private:
    static void QCOMPARE_RC(RC rc)
    {
        if (rc != 0)
            qFatal("core call failed: %d", rc);
    }
    LogModel m_model;
    Log *m_log = nullptr;
    LogSrc *m_source = nullptr;
};

// The arguments of one engine call.
class CallArguments
{
public:
    ~CallArguments() { GrowArrayEmpty(&m_array); }
    CallArguments &add(SCRIPT_ARGUMENT argument)
    {
        GrowArrayAppend(&m_array, &argument, 1);
        return *this;
    }
    CallArguments &addSigned(int64_t number)
    {
        SCRIPT_ARGUMENT argument = {};
        argument.type = SCRIPT_ARGUMENT_SIGNED;
        argument.value.signedNumber = number;
        return add(argument);
    }
    CallArguments &addObject(ScriptEngine *engine, const char *className, void *handle)
    {
        SCRIPT_ARGUMENT argument = {};
        argument.type = SCRIPT_ARGUMENT_OBJECT;
        ScriptEngineQueryScriptClass(engine, &argument.value.scriptClass, className);
        argument.object = handle;
        return add(argument);
    }
    GROW_ARRAY *array() { return &m_array; }

private:
    GROW_ARRAY m_array = GROW_ARRAY_INITIALIZER(sizeof(SCRIPT_ARGUMENT));
};

#endif

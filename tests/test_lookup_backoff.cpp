// When the worker may send a country lookup: the wait of a failed source, and the pause of a
// service that keeps timing out, on a clock of the test's own.

#include <QStringList>
#include <QtTest>

#include "lookup_backoff.h"

// Replays short scripted timelines against LookupBackoff and checks at which millisecond a lookup
// is allowed again. Each table row is a list of text steps that one test function parses and
// applies in order to a fresh object, so a row's outcome depends only on its own earlier steps.
// Time is passed in with each call, so nothing sleeps. A separate test floods the object with
// sources to check its cap.
class LookupBackoffTest final : public QObject {
    Q_OBJECT

private slots:
    void steps_data();
    void steps();
    void sources_remembered_are_bounded();
};

void LookupBackoffTest::steps_data()
{
    // Each step: "<ms> ask <source> yes|no", "<ms> fail <source> slow|quick" or "<ms> answer <source>".
    QTest::addColumn<QStringList>("steps");

    // The wait doubles from 2 s: failing at 0, 2000, 6000, 14000 and 30000 reopens the source at
    // 2000, 6000, 14000, 30000 and 62000. The next doubling would be 64 s, but the cap makes it 60
    // s, hence 122000.
    QTest::newRow("a failed source waits, longer each time, up to a minute")
        << QStringList{"0 ask a yes",       "0 fail a quick",    "1999 ask a no",     "2000 ask a yes",
                       "2000 fail a quick", "5999 ask a no",     "6000 ask a yes",    "6000 fail a quick",
                       "14000 ask a yes",   "14000 fail a quick", "30000 ask a yes",  "30000 fail a quick",
                       "62000 ask a yes",   "62000 fail a quick", "121999 ask a no",  "122000 ask a yes"};
    QTest::newRow("an answer settles the source")
        << QStringList{"0 fail a quick", "2000 answer a", "2000 fail a quick", "3999 ask a no", "4000 ask a yes"};
    QTest::newRow("one source's wait is its own") << QStringList{"0 fail a quick", "1 ask a no", "1 ask b yes"};
    // The third time-out, at 800, starts a pause of 1000 ms. Source d has never failed, so its
    // refusal can only come from the pause.
    QTest::newRow("three time-outs in a row pause the service; a probe brings it back")
        << QStringList{"0 fail a slow", "400 fail b slow", "800 ask c yes", "800 fail c slow", "801 ask d no",
                       "1799 ask d no", "1800 ask d yes", "1800 answer d", "1800 ask e yes"};
    // Pauses last 1, 2, 4 and again 4 s, ending at 1000, 3000, 7000 and 11000.
    QTest::newRow("a failed probe pauses for longer, up to four seconds")
        << QStringList{"0 fail a slow",     "0 fail b slow",     "0 fail c slow",     "1000 ask d yes",
                       "1000 fail d slow",  "2999 ask e no",     "3000 ask e yes",    "3000 fail e slow",
                       "6999 ask f no",     "7000 ask f yes",    "7000 fail f slow",  "10999 ask g no",
                       "11000 ask g yes"};
    QTest::newRow("a quick failure breaks the run of time-outs")
        << QStringList{"0 fail a slow", "0 fail b slow", "0 fail c quick", "0 fail d slow", "0 ask e yes"};
    QTest::newRow("a quick failure of the probe ends the pause")
        << QStringList{"0 fail a slow", "0 fail b slow", "0 fail c slow", "1000 fail d quick", "1000 ask e yes"};
}

void LookupBackoffTest::steps()
{
    QFETCH(QStringList, steps);

    vantrel::LookupBackoff backoff;
    const vantrel::LookupBackoff::Clock::time_point start{};
    for (const QString& step : steps) {
        const QStringList word = step.split(QLatin1Char(' '));
        // Three words are enough for an answer; ask and fail steps also need a fourth, read below.
        QVERIFY2(word.size() >= 3, qPrintable(step));
        const auto now = start + std::chrono::milliseconds(word[0].toLongLong());
        const std::string source = word[2].toStdString();
        if (word[1] == QLatin1String("ask"))
            QVERIFY2(backoff.may_ask(source, now) == (word[3] == QLatin1String("yes")), qPrintable(step));
        else if (word[1] == QLatin1String("fail"))
            backoff.failed(source, word[3] == QLatin1String("slow"), now);
        else
            backoff.answered(source);
    }
}

// Failures from ever new sources (spoofed ones) cannot grow the memory without bound.
void LookupBackoffTest::sources_remembered_are_bounded()
{
    vantrel::LookupBackoff::Settings settings;
    settings.most_sources = 100;
    vantrel::LookupBackoff backoff(settings);
    const vantrel::LookupBackoff::Clock::time_point start{};
    for (int i = 0; i < 1000; ++i)
        backoff.failed(std::to_string(i), false, start);
    QCOMPARE(backoff.sources_waiting(), std::size_t{100});
    // Once their waits are over, the remembered ones make room.
    backoff.failed("new", false, start + std::chrono::minutes(1));
    // The first 100 waited only 2 s, so a minute later they are dropped and just the new source
    // counts.
    QCOMPARE(backoff.sources_waiting(), std::size_t{1});
    // Quick failures never pause the service, so this refusal shows that the new source itself was
    // remembered.
    QVERIFY(!backoff.may_ask("new", start + std::chrono::minutes(1)));
}

QTEST_MAIN(LookupBackoffTest)
#include "test_lookup_backoff.moc"

#include <sstream>
#include <vector>

#include <QElapsedTimer>
#include <QTest>

#include "startup.h"

namespace {

Facility available(const char* name, QStringList* tested)
{
    return {name, [name, tested]() -> std::optional<std::string> {
                tested->append(QString::fromLatin1(name));
                return std::nullopt;
            }};
}

Facility missing(const char* name, QStringList* tested)
{
    return {name, [name, tested]() -> std::optional<std::string> {
                tested->append(QString::fromLatin1(name));
                return std::string(name) + ": not found";
            }};
}

}  // namespace

class TestStartup final : public QObject {
    Q_OBJECT

private slots:
    void first_unavailable_facility_ends_at_once_data()
    {
        QTest::addColumn<QStringList>("unavailable");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("tested");
        const QStringList all = {"capture", "widgets", "core", "pdf", "http"};
        QTest::newRow("capture") << QStringList{"capture"} << "capture" << QStringList{"capture"};
        QTest::newRow("capture and http") << QStringList{"capture", "http"} << "capture" << QStringList{"capture"};
        QTest::newRow("pdf only") << QStringList{"pdf"} << "pdf" << QStringList{"capture", "widgets", "core", "pdf"};
        QTest::newRow("http only") << QStringList{"http"} << "http" << all;
    }

    void first_unavailable_facility_ends_at_once()
    {
        QFETCH(QStringList, unavailable);
        QFETCH(QString, line);
        QFETCH(QStringList, tested);
        QStringList tested_now;
        std::vector<Facility> facilities;
        for (const char* name : {"capture", "widgets", "core", "pdf", "http"}) {
            facilities.push_back(unavailable.contains(QLatin1String(name)) ? missing(name, &tested_now)
                                                                           : available(name, &tested_now));
        }
        std::ostringstream out;
        char arg0[] = "vantrel";
        char* argv[] = {arg0, nullptr};

        QElapsedTimer clock;
        clock.start();
        const int status = run_vantrel(1, argv, facilities, out);

        QCOMPARE(status, 0);
        QVERIFY2(clock.elapsed() < 1000, "the wait must not happen when a facility is missing");
        QCOMPARE(QString::fromStdString(out.str()),
                 QStringLiteral("❌ ERROR: Falta una librería: %1: not found\n").arg(line));
        QCOMPARE(tested_now, tested);
    }

    // Capture, Qt Widgets, Qt Core, the PDF writer and the HTTP client, tested in that order.
    void real_facilities_are_available_in_order()
    {
        QStringList names;
        for (const Facility& facility : default_facilities()) {
            const std::optional<std::string> failure = facility.check();
            QVERIFY2(!failure, failure ? failure->c_str() : "");
            names << QString::fromStdString(facility.name);
        }
        QCOMPARE(names, (QStringList{"libpcap", "Qt Widgets", "Qt Core", "libharu", "libcurl"}));
    }
};

QTEST_APPLESS_MAIN(TestStartup)
#include "test_startup.moc"

// The window with IPFIX exporters as its source: records sent over UDP to the port it listens on
// become rows like packets do, whatever else arrives on that port.

#include <arpa/inet.h>

#include <QHostAddress>
#include <QLabel>
#include <QStatusBar>
#include <QTest>
#include <QUdpSocket>

#include "packet_record.h"
#include "record_encoder.h"
#include "traffic_model.h"
#include "vantrel_analyzer.h"

namespace {

using Kind = SnifferWorker::Source::Kind;
constexpr int kTimeoutMs = 60000;

// A UDP port nobody uses at the moment (the kernel's choice, given back at once).
quint16 free_port()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0))
        return 0;
    return probe.localPort();
}

std::unique_ptr<VantrelAnalyzer> open_collector(quint16 port, const QString& filter = {}, bool ipv6 = false)
{
    SnifferWorker::Options options;
    options.geo_base_url = QStringLiteral("http://127.0.0.1:9");  // refused: a public source reads "??"
    options.ipv6 = ipv6;
    SnifferWorker::Source source;
    source.kind = Kind::ipfix;
    source.location = QStringLiteral("127.0.0.1:%1").arg(port);
    source.filter = filter;
    return std::make_unique<VantrelAnalyzer>(options, source);
}

std::array<std::uint8_t, 16> v4(const char* text)
{
    std::array<std::uint8_t, 16> address{};
    ::inet_pton(AF_INET, text, address.data());
    return address;
}

// A packet as Vantrel's own sensor exports it with --ipfix-packets (its country and OS guess too).
vantrel::ipfix::Observation packet(const char* src, const char* dst, std::uint8_t protocol, std::uint8_t ttl,
                                   std::uint64_t time_ns, std::string_view os)
{
    vantrel::ipfix::Observation seen;
    seen.time_ns = time_ns;
    seen.src = v4(src);
    seen.dst = v4(dst);
    seen.protocol = protocol;
    seen.ttl = ttl;
    seen.octets = 60;
    if (protocol == 6 || protocol == 17) {
        seen.src_port = 40000;
        seen.dst_port = protocol == 6 ? 443 : 53;
    }
    seen.country = {'E', 'S'};  // the sensor's word, which the collector does not take
    seen.country_length = 2;
    seen.os = os;
    return seen;
}

// The messages of a sensor exporting `packets` (templates first).
std::vector<QByteArray> sensor_messages(const std::vector<vantrel::ipfix::Observation>& packets)
{
    std::vector<QByteArray> messages;
    vantrel::ipfix::RecordEncoder::Settings settings;
    settings.packets = true;
    settings.ipv6 = false;
    vantrel::ipfix::RecordEncoder encoder(settings, [&](std::span<const std::uint8_t> message, std::size_t) {
        messages.emplace_back(reinterpret_cast<const char*>(message.data()), static_cast<qsizetype>(message.size()));
    });
    for (const vantrel::ipfix::Observation& seen : packets)
        encoder.add_packet(seen);
    encoder.flush();
    return messages;
}

void put16(QByteArray& out, int value)
{
    out.append(char((value >> 8) & 0xff));
    out.append(char(value & 0xff));
}

void put32(QByteArray& out, quint32 value)
{
    put16(out, int(value >> 16));
    put16(out, int(value & 0xffff));
}

// The same packets as flows of one packet each, as a sensor exports them without
// --ipfix-packets: these carry ports and the lowest TTL.
std::vector<QByteArray> flow_messages(const std::vector<vantrel::ipfix::Observation>& packets)
{
    std::vector<QByteArray> messages;
    vantrel::ipfix::RecordEncoder::Settings settings;
    settings.ipv6 = false;
    vantrel::ipfix::RecordEncoder encoder(settings, [&](std::span<const std::uint8_t> message, std::size_t) {
        messages.emplace_back(reinterpret_cast<const char*>(message.data()), static_cast<qsizetype>(message.size()));
    });
    for (const vantrel::ipfix::Observation& seen : packets) {
        vantrel::ipfix::FlowRecord flow;
        flow.start_ns = flow.end_ns = seen.time_ns;
        flow.packets = 1;
        flow.octets = seen.octets;
        flow.src = seen.src;
        flow.dst = seen.dst;
        flow.src_port = seen.src_port;
        flow.dst_port = seen.dst_port;
        flow.protocol = seen.protocol;
        flow.min_ttl = flow.max_ttl = seen.ttl;
        flow.os = seen.os;
        encoder.add_flow(flow);
    }
    encoder.flush();
    return messages;
}

// A router's flow as many export it: addresses, protocol, packets, no TTL at all. One message,
// its template set then one data set.
QByteArray router_flow(quint32 src, quint32 dst, int protocol)
{
    QByteArray sets;
    put16(sets, 2);
    put16(sets, 4 + 4 + 4 * 4);
    put16(sets, 300);
    put16(sets, 4);
    for (const auto& [element, length] : {std::pair{8, 4}, {12, 4}, {4, 1}, {2, 8}}) {
        put16(sets, element);
        put16(sets, length);
    }
    put16(sets, 300);
    put16(sets, 4 + 17);
    put32(sets, src);
    put32(sets, dst);
    sets.append(char(protocol));
    put32(sets, 0);
    put32(sets, 12);
    QByteArray message;
    put16(message, 10);
    put16(message, int(16 + sets.size()));
    put32(message, 1'700'000'000);  // export time
    put32(message, 0);               // sequence
    put32(message, 7);               // observation domain
    return message + sets;
}

QStringList row(const VantrelAnalyzer& w, int at)
{
    QStringList cells;
    for (int column = 0; column < TrafficModel::kColumns; ++column)
        cells << w.traffic->text(std::uint64_t(at), column);
    return cells;
}

QList<QStringList> rows(const VantrelAnalyzer& w)
{
    QList<QStringList> all;
    for (int at = 0; at < int(w.traffic->row_count()); ++at)
        all << row(w, at);
    return all;
}

bool send_all(QUdpSocket& socket, quint16 port, const std::vector<QByteArray>& messages)
{
    for (const QByteArray& message : messages) {
        if (socket.writeDatagram(message, QHostAddress(QStringLiteral("127.0.0.1")), port) != message.size())
            return false;
    }
    return true;
}

}  // namespace

class TestCollectorSource final : public QObject {
    Q_OBJECT

private slots:
    // Vantrel's own packet records and a router's TTL-less flows, from two exporters: a row each,
    // with the TTL the record carries (or the words for none), the OS guess from it, the
    // country from the local service only, and the exporters counted.
    void records_become_rows()
    {
        const quint16 port = free_port();
        QVERIFY(port != 0);
        auto w = open_collector(port);
        const QString listening = QStringLiteral("Escuchando IPFIX en 127.0.0.1:%1, esperando exportadores").arg(port);
        QTRY_COMPARE_WITH_TIMEOUT(w->status->currentMessage(), listening, kTimeoutMs);
        QCOMPARE(w->windowTitle(), QStringLiteral("VANTREL NETWORK SCANNER PRO v1.3 — IPFIX 127.0.0.1:%1").arg(port));

        QUdpSocket sensor, router;
        const std::uint64_t t0 = 1'765'000'000'123'456'000u;
        QVERIFY(send_all(sensor, port,
                         sensor_messages({packet("8.8.8.8", "192.168.1.2", 6, 64, t0, "macOS/iOS"),
                                          packet("192.168.1.2", "8.8.4.4", 17, 128, t0 + 1000, "Windows"),
                                          packet("10.1.1.1", "10.2.2.2", 1, 255, t0 + 2000, "nonsense")})));
        QTRY_COMPARE_WITH_TIMEOUT(w->traffic->row_count(), std::uint64_t(3), kTimeoutMs);
        QVERIFY(send_all(router, port, {router_flow(0x0a000009, 0x01010101, 47)}));
        QTRY_COMPARE_WITH_TIMEOUT(w->traffic->row_count(), std::uint64_t(4), kTimeoutMs);

        const QList<QStringList> expected = {
            // The sensor's OS guess is kept when it is one of ours; its "ES" never.
            {"8.8.8.8", "??", "192.168.1.2", "TCP", "64", "macOS/iOS"},
            {"192.168.1.2", "LAN", "8.8.4.4", "UDP", "128", "Windows"},
            // Anything else the record names is guessed from the TTL.
            {"10.1.1.1", "LAN", "10.2.2.2", "ICMP", "255", "Net-Device"},
            {"10.0.0.9", "LAN", "1.1.1.1", "IP", "sin TTL", "??"},
        };
        QCOMPARE(rows(*w), expected);
        QCOMPARE(w->traffic->store()[0].time_us, std::int64_t(t0 / 1000));
        QTRY_VERIFY2_WITH_TIMEOUT(w->status->currentMessage().endsWith(QStringLiteral(" | Exportadores: 2")),
                                  qPrintable(w->status->currentMessage()), kTimeoutMs);
    }

    // -f on what a flow record says: addresses, protocol, ports, TTL. Each case ends with a record
    // from 192.168.9.9 that its filter passes: once it is in the table, so is all before it.
    void filter_applies_to_records_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<int>("last_protocol");
        QTest::addColumn<int>("last_ttl");
        QTest::newRow("protocol") << "udp" << QStringList{"192.168.1.2"} << 17 << 64;
        QTest::newRow("port") << "tcp dst port 443" << QStringList{"8.8.8.8"} << 6 << 64;
        QTest::newRow("hosts and nets") << "host 10.2.2.2 or src net 8.8.8.0/24 or src 192.168.9.9"
                                        << QStringList{"8.8.8.8", "10.1.1.1"} << 17 << 64;
        QTest::newRow("icmp") << "icmp" << QStringList{"10.1.1.1"} << 1 << 64;
        QTest::newRow("ttl in the header") << "ip[8] > 100" << QStringList{"192.168.1.2", "10.1.1.1"} << 17 << 200;
    }

    void filter_applies_to_records()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, sources);
        QFETCH(int, last_protocol);
        QFETCH(int, last_ttl);
        const quint16 port = free_port();
        auto w = open_collector(port, filter);
        QTRY_VERIFY_WITH_TIMEOUT(w->status->currentMessage().startsWith(QStringLiteral("Escuchando IPFIX")), kTimeoutMs);
        QUdpSocket sensor;
        const std::uint64_t t0 = 1'765'000'000'000'000'000u;
        QVERIFY(send_all(sensor, port,
                         flow_messages({packet("8.8.8.8", "192.168.1.2", 6, 64, t0, "Linux/Android"),
                                          packet("192.168.1.2", "8.8.4.4", 17, 128, t0, "Windows"),
                                          packet("10.1.1.1", "10.2.2.2", 1, 255, t0, "Net-Device"),
                                          packet("192.168.9.9", "1.1.1.1", std::uint8_t(last_protocol),
                                                 std::uint8_t(last_ttl), t0, "Linux/Android")})));
        sources << "192.168.9.9";
        QTRY_VERIFY_WITH_TIMEOUT(w->traffic->row_count() > 0
                                     && row(*w, int(w->traffic->row_count()) - 1).first() == QLatin1String("192.168.9.9"),
                                 kTimeoutMs);
        QStringList shown;
        for (const QStringList& cells : rows(*w))
            shown << cells.first();
        QCOMPARE(shown, sources);
    }

    // Whatever arrives first, the valid records after it arrive; the analyst learns, once, who
    // sends what is not IPFIX.
    void garbage_does_not_stop_the_collector()
    {
        const quint16 port = free_port();
        auto w = open_collector(port);
        QTRY_VERIFY_WITH_TIMEOUT(w->status->currentMessage().startsWith(QStringLiteral("Escuchando IPFIX")), kTimeoutMs);
        QUdpSocket attacker, sensor;
        QVERIFY(attacker.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        QByteArray truncated = router_flow(1, 2, 6);
        truncated.chop(3);
        const std::vector<QByteArray> hostile = {QByteArray("GET / HTTP/1.0\r\n\r\n"), truncated, QByteArray(),
                                                 QByteArray(70000 / 2, '\xff')};
        QVERIFY(send_all(attacker, port, hostile));
        QVERIFY(send_all(sensor, port, sensor_messages({packet("192.168.7.7", "192.168.7.8", 17, 64, 1, "Linux/Android")})));
        QTRY_COMPARE_WITH_TIMEOUT(w->traffic->row_count(), std::uint64_t(1), kTimeoutMs);
        QCOMPARE(row(*w, 0), (QStringList{"192.168.7.7", "LAN", "192.168.7.8", "UDP", "64", "Linux/Android"}));
        QTRY_VERIFY_WITH_TIMEOUT(w->label_avisos->text().contains(
                                     QStringLiteral("Se descartan mensajes IPFIX mal formados (el primero, de 127.0.0.1:%1)")
                                         .arg(attacker.localPort())),
                                 kTimeoutMs);
    }

    // A port another program holds: said, and the window stays.
    void port_in_use_is_said()
    {
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        auto w = open_collector(holder.localPort());
        const QString said = QStringLiteral("❌ No se puede escuchar IPFIX en 127.0.0.1:%1: Address already in use")
                                 .arg(holder.localPort());
        QTRY_VERIFY2_WITH_TIMEOUT(w->status->currentMessage().startsWith(said), qPrintable(w->status->currentMessage()),
                                  kTimeoutMs);
        QVERIFY(w->worker->wait(kTimeoutMs));
    }
};

QTEST_MAIN(TestCollectorSource)
#include "test_collector_source.moc"

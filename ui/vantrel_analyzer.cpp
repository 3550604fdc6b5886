#include "vantrel_analyzer.h"

#include <array>

#include <QAction>
#include <QCoreApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "audit_report.h"
#include "build_settings.h"
#include "memory_headroom.h"
#include "traffic_item.h"

namespace {

constexpr int kColumns = 6;
constexpr int kReportRows = 40;

// Records taken in one round, entered into the table as one range of rows.
constexpr std::size_t kRoundRecords = 4096;
constexpr int kMemoryCheckMs = 250;

// Every cell of the TTL column shares one of these texts.
QString ttl_text(int ttl)
{
    static const auto texts = [] {
        std::array<QString, 256> t;
        for (int i = 0; i < 256; ++i)
            t[i] = QString::number(i);
        return t;
    }();
    return ttl >= 0 && ttl < 256 ? texts[ttl] : QString::number(ttl);
}

const char* const kTableStyle = R"(
            QTableWidget { background:#0a0a0a; color:#0f0; gridline-color:#002200; font-family:Consolas; }
            QHeaderView::section { background:#001a00; color:#0f0; border:1px solid #004400; padding:5px; }
        )";

QString pause_button_style(const char* background, const char* border)
{
    return QStringLiteral("background:") + QLatin1String(background)
        + QStringLiteral("; color:white; border:1px solid ") + QLatin1String(border)
        + QStringLiteral("; font-weight:bold; padding:8px;");
}

}  // namespace

VantrelAnalyzer::VantrelAnalyzer() : VantrelAnalyzer(SnifferWorker::Options{}) {}

VantrelAnalyzer::VantrelAnalyzer(SnifferWorker::Options worker_options, SnifferWorker::Source source)
    : QMainWindow(nullptr),
      pacer_({.pending = [this] { return worker->records_pending(); },
              .take_round = [this] { take_records(); },
              .redraw = [this] { refresh_view(); },
              // Until the next redraw the table does not repaint its header and scroll bar for
              // every round of new rows.
              .hold_repaints = [this] { table->setUpdatesEnabled(false); }})
{
    // A named source is in the title, so that two windows on two sensors can be told apart.
    const QString source_name = SnifferWorker::describe_source(worker_options, source);
    setWindowTitle(source_name.isEmpty() ? QStringLiteral("VANTREL NETWORK SCANNER PRO v1.3")
                                         : QStringLiteral("VANTREL NETWORK SCANNER PRO v1.3 — %1").arg(source_name));
    resize(1250, 800);

    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &VantrelAnalyzer::mostrar_menu_contexto);

    for (const char* key : {"TCP", "UDP", "ICMP", "Windows", "Linux/Android", "macOS/iOS"})
        counter.emplace_back(QString::fromLatin1(key), 0);

    main_widget = new QWidget;
    main_layout = new QHBoxLayout(main_widget);
    setCentralWidget(main_widget);

    auto* left_container = new QWidget;
    left_layout = new QVBoxLayout(left_container);

    auto* top_layout = new QHBoxLayout;

    search_bar = new QLineEdit;
    search_bar->setPlaceholderText(QStringLiteral("🔍 Filtrar por IP, Sistema o País..."));
    search_bar->setStyleSheet(
        QStringLiteral("background:#111; color:#0f0; border:1px solid #0f0; padding:8px; font-family:Consolas;"));
    connect(search_bar, &QLineEdit::textChanged, this, &VantrelAnalyzer::aplicar_filtro);

    btn_pausa = new QPushButton(QStringLiteral("PAUSAR"));
    connect(btn_pausa, &QPushButton::clicked, this, &VantrelAnalyzer::toggle_pausa);
    btn_pausa->setStyleSheet(
        QStringLiteral("background:#300; color:white; border:1px solid red; font-weight:bold; padding:8px;"));

    top_layout->addWidget(search_bar);
    top_layout->addWidget(btn_pausa);
    left_layout->addLayout(top_layout);

    table = new QTableWidget(0, kColumns);
    table->setHorizontalHeaderLabels({QStringLiteral("ORIGEN"), QStringLiteral("GEO"), QStringLiteral("DESTINO"),
                                      QStringLiteral("PROTO"), QStringLiteral("TTL"), QStringLiteral("SISTEMA")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setStyleSheet(QString::fromLatin1(kTableStyle));
    left_layout->addWidget(table);

    right_panel = new QFrame;
    right_panel->setFixedWidth(240);
    right_panel->setStyleSheet(QStringLiteral("background:#001100; border-left: 2px solid #0f0;"));

    stats_layout = new QVBoxLayout(right_panel);

    label_title = new QLabel(QStringLiteral("LIVE STATISTICS"));
    label_title->setStyleSheet(QStringLiteral("color:#0f0; font-weight:bold; font-size:18px; margin-bottom:15px;"));
    stats_layout->addWidget(label_title);

    for (const auto& [key, value] : counter) {
        auto* label = new QLabel(key + QStringLiteral(": 0"));
        label->setStyleSheet(QStringLiteral("color:#0f0; font-size:14px; font-family:Consolas; padding:2px;"));
        stats_layout->addWidget(label);
        stat_labels.insert(key, label);
    }

    stats_layout->addStretch();

    btn_pdf = new QPushButton(QStringLiteral("EXPORTAR AUDITORÍA"));
    connect(btn_pdf, &QPushButton::clicked, this, &VantrelAnalyzer::exportar_pdf);
    btn_pdf->setStyleSheet(
        QStringLiteral("background:#040; color:white; font-weight:bold; padding:12px; border:1px solid #0f0;"));
    stats_layout->addWidget(btn_pdf);

    main_layout->addWidget(left_container);
    main_layout->addWidget(right_panel);

    status = new QStatusBar;
    setStatusBar(status);
    status->setStyleSheet(QStringLiteral("color:#0f0; background:#000; border-top: 1px solid #0f0;"));
    for (QLabel** label : {&label_perdidos, &label_memoria, &label_guardado}) {
        *label = new QLabel;
        (*label)->setStyleSheet(QStringLiteral("color:#fa0; font-weight:bold; border:none; padding:0 6px;"));
        (*label)->hide();
        status->addPermanentWidget(*label);
    }
    label_fuente = new QLabel(QStringLiteral("Fuente: %1").arg(source_name));
    label_fuente->setStyleSheet(QStringLiteral("color:#0f0; border:none; padding:0 6px;"));
    label_fuente->setVisible(!source_name.isEmpty());
    status->addPermanentWidget(label_fuente);

    connect(&pacer_, &IntakePacer::redrawn, this, &VantrelAnalyzer::check_memory);

    worker = std::make_unique<SnifferWorker>(std::move(worker_options), std::move(source));
    connect(worker.get(), &SnifferWorker::packet_captured, this, &VantrelAnalyzer::agregar_datos);
    connect(worker.get(), &SnifferWorker::records_waiting, &pacer_, &IntakePacer::schedule_frame);
    connect(worker.get(), &SnifferWorker::capture_drops, this, &VantrelAnalyzer::show_drops);
    // The analyst has to learn why no traffic shows: no capture rights, no device, device gone.
    connect(worker.get(), &SnifferWorker::capture_failed, status,
            [this](const QString& message) { status->showMessage(message); });
    connect(worker.get(), &SnifferWorker::capture_ended, this, &VantrelAnalyzer::show_end);
    connect(worker.get(), &SnifferWorker::capture_waiting, status, [this](const QString& message) { status->showMessage(message); });
    connect(worker.get(), &SnifferWorker::capture_saving, this, &VantrelAnalyzer::show_saving);

    worker->start();
}

// Every record reaches the table here, one row each, in order of capture. The labels, the
// status text and the scrolling follow at the next frame.
void VantrelAnalyzer::agregar_datos(const PacketRecord& data)
{
    int row = reserved_next_;
    if (reserved_next_ < reserved_end_) {
        ++reserved_next_;
    } else {
        row = table->rowCount();
        table->insertRow(row);
    }

    for (auto& [key, value] : counter) {
        if (data.proto == key)
            ++value;
    }
    for (auto& [key, value] : counter) {
        if (data.os == key)
            ++value;
    }

    fill_row(row, data);

    pacer_.view_changed();
}

void VantrelAnalyzer::fill_row(int row, const PacketRecord& data)
{
    table->setItem(row, 0, new TrafficItem(data.src));
    table->setItem(row, 1, new TrafficItem(data.geo));
    table->setItem(row, 2, new TrafficItem(data.dst));
    table->setItem(row, 3, new TrafficItem(data.proto));
    table->setItem(row, 4, new TrafficItem(ttl_text(data.ttl)));
    table->setItem(row, 5, new TrafficItem(data.os));
}

void VantrelAnalyzer::take_records()
{
    const int count = static_cast<int>(std::min(worker->records_pending(), kRoundRecords));
    QAbstractItemModel* model = table->model();
    const int first = table->rowCount();
    // One insertion for the round: the header's bookkeeping of hidden rows costs time in
    // proportion to them on every insertion.
    model->insertRows(first, count);
    reserved_next_ = first;
    reserved_end_ = first + count;
    int delivered = 0;
    {
        // One change notice for the round instead of one per cell.
        const QSignalBlocker quiet(model);
        delivered = static_cast<int>(worker->deliver_records(static_cast<std::size_t>(count)));
    }
    reserved_next_ = reserved_end_ = 0;
    // Only this thread takes records, so the worker delivers all it counted; never leave an empty row.
    if (delivered < count)
        model->removeRows(first + delivered, count - delivered);
    if (delivered > 0)
        emit model->dataChanged(model->index(first, 0), model->index(first + delivered - 1, kColumns - 1));
}

// The labels, the status text and the scrolling, at most once a frame.
void VantrelAnalyzer::refresh_view()
{
    table->setUpdatesEnabled(true);
    actualizar_stats_visuales();
    if (search_bar->text().isEmpty())
        table->scrollToBottom();
    // One pass of arg(): a file or host name in the message may itself hold "%2".
    status->showMessage(QStringLiteral("%1 | Tráfico capturado: %2")
                            .arg(ended_message_.isEmpty() ? QStringLiteral("Sesión Activa") : ended_message_,
                                 QString::number(table->rowCount())));
    // Laid out and painted now rather than at the next pass of the event loop, in one go, so
    // that its cost is known.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(this, QEvent::UpdateRequest);
}

// The table only grows; before the kernel has to kill the program for memory, the capture
// pauses itself and says why, and what was captured stays to be filtered and reported.
void VantrelAnalyzer::check_memory(qint64 now)
{
    if (now - last_memory_check_ms_ < kMemoryCheckMs)
        return;
    last_memory_check_ms_ = now;
    if (worker->is_paused.load())
        return;
    const std::optional<std::uint64_t> headroom = vantrel::memory_headroom();
    if (!headroom || *headroom >= kMemoryReserveBytes)
        return;
    toggle_pausa();
    label_memoria->setText(QStringLiteral("Captura pausada: memoria casi agotada (quedan %1 MiB)")
                               .arg(*headroom / (1024 * 1024)));
    label_memoria->show();
}

void VantrelAnalyzer::show_drops(quint64 dropped)
{
    label_perdidos->setText(QStringLiteral("Perdidos por el kernel: %1").arg(dropped));
    label_perdidos->show();
}

// The rows read before the end stay; the status line says how the source ended, with the count,
// from the next redraw on (also when no row ever came).
void VantrelAnalyzer::show_end(const QString& message)
{
    ended_message_ = message;
    pacer_.view_changed();
}

void VantrelAnalyzer::show_saving(const QString& message)
{
    label_guardado->setText(message);
    label_guardado->show();
}

void VantrelAnalyzer::actualizar_stats_visuales()
{
    for (const auto& [key, value] : counter)
        stat_labels.value(key)->setText(QStringLiteral("%1: %2").arg(key).arg(value));
}

void VantrelAnalyzer::aplicar_filtro()
{
    const QString sought = search_bar->text().toLower();
    const int rows = table->rowCount();
    // Hiding rows one by one with updates on is quadratic in the number of rows.
    table->setUpdatesEnabled(false);
    for (int row = 0; row < rows; ++row) {
        bool match = false;
        for (int column = 0; column < kColumns && !match; ++column) {
            const QTableWidgetItem* item = table->item(row, column);
            match = (item ? item->text() : QString()).contains(sought, Qt::CaseInsensitive);
        }
        if (table->isRowHidden(row) == match)
            table->setRowHidden(row, !match);
    }
    table->setUpdatesEnabled(true);
}

void VantrelAnalyzer::toggle_pausa()
{
    const bool paused = !worker->is_paused.load();
    worker->is_paused.store(paused);
    btn_pausa->setText(paused ? QStringLiteral("REANUDAR") : QStringLiteral("PAUSAR"));
    btn_pausa->setStyleSheet(paused ? pause_button_style("#040", "#0f0") : pause_button_style("#300", "red"));
    if (!paused)
        label_memoria->hide();
}

void VantrelAnalyzer::mostrar_menu_contexto(const QPoint& pos)
{
    QMenu menu;
    menu.setStyleSheet(QStringLiteral("background:#111; color:#0f0; border:1px solid #0f0;"));
    QAction* copy_ip = menu.addAction(QStringLiteral("Copiar IP"));
    QAction* shodan = menu.addAction(QStringLiteral("Investigar en Shodan"));

    const QAction* chosen = menu.exec(mapToGlobal(pos));
    if (!chosen)
        return;
    const int row = table->currentRow();
    const QTableWidgetItem* item = row == -1 ? nullptr : table->item(row, 0);
    if (!item)
        return;
    const QString address = item->text();

    if (chosen == copy_ip) {
        QGuiApplication::clipboard()->setText(address);
    } else if (chosen == shodan) {
        QDesktopServices::openUrl(
            QUrl(QString::fromUtf8(vantrel::settings::shodan_base_url) + QStringLiteral("/host/") + address));
    }
}

void VantrelAnalyzer::exportar_pdf()
{
    const QString fname = QStringLiteral("Vantrel_Report_") + report_time_of_day(report_clock()) + QStringLiteral(".pdf");
    const QString date_text = report_date_text(report_clock());

    QStringList lines;
    const int rows = std::min(table->rowCount(), kReportRows);
    for (int row = 0; row < rows; ++row) {
        const auto cell = [&](int column) {
            const QTableWidgetItem* item = table->item(row, column);
            return item ? item->text() : QString();
        };
        lines << QStringLiteral("[%1] %2 -> %3 | OS: %4").arg(cell(1), cell(0), cell(2), cell(5));
    }

    QString error;
    const std::optional<QByteArray> document = render_audit_report(date_text, lines, &error);
    // Written beside the final name and renamed over it: a failed write leaves no half file
    // and keeps an earlier report of the same name.
    if (document && write_file_atomically(fname, *document, &error)) {
        status->showMessage(QStringLiteral("✅ PDF GENERADO EXITOSAMENTE: ") + fname);
        return;
    }
    status->showMessage(QStringLiteral("❌ No se pudo escribir el informe %1: %2").arg(fname, error));
}

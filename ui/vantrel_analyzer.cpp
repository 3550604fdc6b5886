#include "vantrel_analyzer.h"

#include <QAction>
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
#include <QStatusBar>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "audit_report.h"
#include "build_settings.h"
#include "traffic_item.h"

namespace {

constexpr int kColumns = 6;
constexpr int kReportRows = 40;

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

VantrelAnalyzer::VantrelAnalyzer(SnifferWorker::Options worker_options) : QMainWindow(nullptr)
{
    setWindowTitle(QStringLiteral("VANTREL NETWORK SCANNER PRO v1.3"));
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

    worker = std::make_unique<SnifferWorker>(std::move(worker_options));
    connect(worker.get(), &SnifferWorker::packet_captured, this, &VantrelAnalyzer::agregar_datos);
    // The analyst has to learn why no traffic shows: no capture rights, no device, device gone.
    connect(worker.get(), &SnifferWorker::capture_failed, status,
            [this](const QString& message) { status->showMessage(message); });

    worker->start();
}

void VantrelAnalyzer::agregar_datos(const PacketRecord& data)
{
    const int row = table->rowCount() + static_cast<int>(pending_rows_.size());

    for (auto& [key, value] : counter) {
        if (data.proto == key)
            ++value;
    }
    for (auto& [key, value] : counter) {
        if (data.os == key)
            ++value;
    }
    actualizar_stats_visuales();

    RowCells cells{data.src, data.geo, data.dst, data.proto, QString::number(data.ttl), data.os};
    if (hidden_rows_ == 0) {
        table->insertRow(row);
        fill_row(row, cells);
    } else {
        if (pending_rows_.isEmpty()) {
            QMetaObject::invokeMethod(this, &VantrelAnalyzer::append_pending_rows, Qt::QueuedConnection);
        }
        pending_rows_.append(std::move(cells));
    }

    if (search_bar->text().isEmpty())
        scroll_to_newest();

    status->showMessage(QStringLiteral("Sesión Activa | Tráfico capturado: %1").arg(row + 1));
}

void VantrelAnalyzer::fill_row(int row, const RowCells& cells)
{
    static_assert(std::tuple_size_v<RowCells> == kColumns);
    for (int column = 0; column < kColumns; ++column)
        table->setItem(row, column, new TrafficItem(cells[column]));
}

// Everything that reads the table's rows runs this first, so it sees every record received.
void VantrelAnalyzer::append_pending_rows()
{
    if (pending_rows_.isEmpty())
        return;
    const QList<RowCells> rows = std::exchange(pending_rows_, {});
    const int first = table->rowCount();
    table->model()->insertRows(first, static_cast<int>(rows.size()));
    for (int i = 0; i < rows.size(); ++i)
        fill_row(first + i, rows[i]);
}

// Scrolling forces the view to lay out its pending rows, which costs about a millisecond; done
// once per pass of the event loop, after the queued records of that pass, the newest row is
// still in view whenever the table is painted.
void VantrelAnalyzer::scroll_to_newest()
{
    if (scroll_pending_)
        return;
    scroll_pending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            scroll_pending_ = false;
            table->scrollToBottom();
        },
        Qt::QueuedConnection);
}

void VantrelAnalyzer::actualizar_stats_visuales()
{
    for (const auto& [key, value] : counter)
        stat_labels.value(key)->setText(QStringLiteral("%1: %2").arg(key).arg(value));
}

void VantrelAnalyzer::aplicar_filtro()
{
    append_pending_rows();
    const QString sought = search_bar->text().toLower();
    const int rows = table->rowCount();
    qsizetype hidden = 0;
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
        hidden += match ? 0 : 1;
    }
    table->setUpdatesEnabled(true);
    hidden_rows_ = hidden;
}

void VantrelAnalyzer::toggle_pausa()
{
    const bool paused = !worker->is_paused.load();
    worker->is_paused.store(paused);
    btn_pausa->setText(paused ? QStringLiteral("REANUDAR") : QStringLiteral("PAUSAR"));
    btn_pausa->setStyleSheet(paused ? pause_button_style("#040", "#0f0") : pause_button_style("#300", "red"));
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
    append_pending_rows();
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

    append_pending_rows();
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

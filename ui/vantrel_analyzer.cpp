#include "vantrel_analyzer.h"

#include <QAction>
#include <QCoreApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QStatusBar>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>

#include "audit_report.h"
#include "build_settings.h"
#include "geo_watch.h"
#include "memory_headroom.h"
#include "rate_plot.h"
#include "summary_window.h"
#include "table_export.h"
#include "traffic_model.h"

namespace {

constexpr std::uint64_t kReportRows = 40;

// Records taken in one round, entered into the table as one range of rows.
constexpr std::size_t kRoundRecords = 4096;
constexpr int kMemoryCheckMs = 250;

const char* const kTableStyle = R"(
            QTableView { background:#0a0a0a; color:#0f0; gridline-color:#002200; font-family:Consolas; }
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

// An export still under way is cancelled and its thread ended before the table goes; the summary
// window, which reads the table, goes before it too.
VantrelAnalyzer::~VantrelAnalyzer()
{
    delete summary_window;
}

VantrelAnalyzer::VantrelAnalyzer(SnifferWorker::Options worker_options, SnifferWorker::Source source)
    : QMainWindow(nullptr),
      pacer_({.pending = [this] { return export_job_ ? std::size_t{0} : worker->records_pending(); },
              .take_round = [this] { take_records(); },
              .redraw = [this] { refresh_view(); },
              // Until the next redraw the table does not repaint its header and scroll bar for
              // every round of new rows.
              .hold_repaints = [this] { table->setUpdatesEnabled(false); }})
{
    // A named source is in the title, so that two windows on two sensors can be told apart.
    const QString source_name = SnifferWorker::describe_source(source);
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

    table = new QTableView;
    traffic = new TrafficModel({}, table);
    table->setModel(traffic);
    QStringList keys;
    for (const auto& [key, value] : counter)
        keys << key;
    traffic->set_counted(keys);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // The columns keep their equal widths: an IPv6 address too long for one loses its middle,
    // never its ends, and its cell's tooltip holds it whole.
    table->setTextElideMode(Qt::ElideMiddle);
    // On one line: a wrapped cell elides its first line at its end (the rest would not fit the
    // row), which left "fe80::d6ca:…" for every router of one vendor.
    table->setWordWrap(false);
    table->setStyleSheet(QString::fromLatin1(kTableStyle));
    connect(table->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& now) {
        if (now.isValid()) {
            current_row_ = static_cast<qint64>(traffic->table_row(now.row()));
            current_column_ = now.column();
        }
    });
    connect(traffic, &QAbstractItemModel::modelReset, this, &VantrelAnalyzer::restore_current);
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

    // The rate of the last minutes, where the panel had only room to spare.
    rate_plot = new RatePlot;
    stats_layout->addWidget(rate_plot);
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
    for (QLabel** label : {&label_perdidos, &label_memoria, &label_guardado, &label_ipfix, &label_paises, &label_avisos}) {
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

    export_action = new QAction(QStringLiteral("Exportar tabla…"), this);
    export_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    export_action->setShortcutContext(Qt::WindowShortcut);
    addAction(export_action);
    connect(export_action, &QAction::triggered, this, &VantrelAnalyzer::exportar_tabla);
    ask_table_export = [this] { return ask_export_dialogs(); };
    export_timer_.setInterval(50);

    summary_action = new QAction(QStringLiteral("Resumen…"), this);
    summary_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    summary_action->setShortcutContext(Qt::WindowShortcut);
    addAction(summary_action);
    connect(summary_action, &QAction::triggered, this, &VantrelAnalyzer::abrir_resumen);

    plot_follows_clock_ = source.kind != CaptureSource::Kind::file || source.is_standard_input();
    collector_ = source.kind == CaptureSource::Kind::ipfix;
    plot_timer_.setInterval(1000);
    connect(&plot_timer_, &QTimer::timeout, this, &VantrelAnalyzer::update_plot);
    plot_timer_.start();
    connect(&export_timer_, &QTimer::timeout, this, &VantrelAnalyzer::follow_export);

    geo_watch = new GeoWatch(worker_options.geo_base_url, worker_options.geo_socket, this);
    connect(geo_watch, &GeoWatch::unreachable, this, [this](const QString& message) {
        label_paises->setText(message);
        label_paises->show();
    });
    worker = std::make_unique<SnifferWorker>(std::move(worker_options), std::move(source));
    connect(worker.get(), &SnifferWorker::packet_captured, this, &VantrelAnalyzer::agregar_datos);
    connect(worker.get(), &SnifferWorker::records_waiting, &pacer_, &IntakePacer::schedule_frame);
    connect(worker.get(), &SnifferWorker::capture_drops, this, &VantrelAnalyzer::show_drops);
    // The analyst has to learn why no traffic shows: no capture rights, no device, device gone,
    // or a source that is open and still silent.
    const auto say = [this](const QString& message) { status->showMessage(message); };
    connect(worker.get(), &SnifferWorker::capture_failed, status, say);
    connect(worker.get(), &SnifferWorker::capture_waiting, status, say);
    connect(worker.get(), &SnifferWorker::capture_ended, this, &VantrelAnalyzer::show_end);
    connect(worker.get(), &SnifferWorker::capture_saving, this, &VantrelAnalyzer::show_saving);
    connect(worker.get(), &SnifferWorker::export_status, this, [this](const QString& message) {
        label_ipfix->setText(message);
        label_ipfix->show();
    });
    // Redrawn also when no record comes: exporters that fall silent bring the count down.
    connect(worker.get(), &SnifferWorker::exporters_changed, this, [this](int count) {
        exporters_ = count;
        pacer_.view_changed();
    });
    // Said once each while the capture goes on: kept beside the status line, which each frame
    // rewrites.
    connect(worker.get(), &SnifferWorker::capture_notice, this, [this](const QString& message) {
        const QString shown = label_avisos->text();
        label_avisos->setText(shown.isEmpty() ? message : shown + QStringLiteral(" · ") + message);
        label_avisos->show();
    });

    worker->start();
}

// Every record reaches the table here, one row each, in order of capture. The labels, the
// status text and the scrolling follow at the next frame.
void VantrelAnalyzer::agregar_datos(const PacketRecord& data)
{
    const std::optional<std::pair<int, int>> keys = traffic->append(data);
    if (!keys) {
        // The table holds all the rows its lists can number: the capture pauses and says so.
        // Records still on their way are not added (a -w file keeps their packets).
        pause_for(QStringLiteral("Captura pausada: la tabla llegó a su máximo de %1 filas")
                      .arg(QLocale(QLocale::Spanish, QLocale::Spain).toString(qulonglong(traffic->row_limit()))));
        return;
    }
    if (data.geo == QLatin1String("??"))
        geo_watch->no_country(data.src);
    const auto [proto_key, os_key] = *keys;
    if (proto_key >= 0)
        ++counter[static_cast<std::size_t>(proto_key)].second;
    if (os_key >= 0)
        ++counter[static_cast<std::size_t>(os_key)].second;
    if (!in_round_)
        traffic->show_new_rows();
    pacer_.view_changed();
}

void VantrelAnalyzer::take_records()
{
    {
        const QScopedValueRollback<bool> round(in_round_, true);
        worker->deliver_records(kRoundRecords);
    }
    // One insertion for the round.
    traffic->show_new_rows();
}

// The labels, the status text and the scrolling, at most once a frame.
void VantrelAnalyzer::refresh_view()
{
    table->setUpdatesEnabled(true);
    actualizar_stats_visuales();
    if (search_bar->text().isEmpty())
        table->scrollToBottom();
    // One pass of arg(): a file or host name in the message may itself hold "%2".
    const QString session = ended_message_.isEmpty() ? QStringLiteral("Sesión Activa") : ended_message_;
    const QString rows = QString::number(traffic->row_count());
    if (collector_)
        status->showMessage(QStringLiteral("%1 | Tráfico capturado: %2 | Exportadores: %3")
                                .arg(session, rows, QString::number(exporters_)));
    else
        status->showMessage(QStringLiteral("%1 | Tráfico capturado: %2").arg(session, rows));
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
    if (headroom && *headroom < kMemoryReserveBytes) {
        pause_for(QStringLiteral("Captura pausada: memoria casi agotada (quedan %1 MiB)").arg(*headroom / (1024 * 1024)));
        return;
    }
    const std::optional<std::uint64_t> disk = traffic->store().disk_free();
    if (disk && *disk < kDiskReserveBytes)
        // One pass of arg(): the folder's name may itself hold "%2".
        pause_for(QStringLiteral("Captura pausada: disco casi lleno en %1 (quedan %2 MiB)")
                      .arg(traffic->store().folder(), QString::number(*disk / (1024 * 1024))));
}

// Also when already paused: the reason shows until the analyst resumes.
void VantrelAnalyzer::pause_for(const QString& reason)
{
    if (!worker->is_paused.load())
        toggle_pausa();
    label_memoria->setText(reason);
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
    traffic->set_filter(search_bar->text());
}

// The filter shows a new set of rows; the current cell stays the same cell of the table, shown
// again as current when its row is shown.
void VantrelAnalyzer::restore_current()
{
    if (current_row_ < 0)
        return;
    const int row = traffic->view_row(static_cast<std::uint64_t>(current_row_));
    if (row < 0)
        return;
    table->selectionModel()->setCurrentIndex(traffic->index(row, current_column_),
                                             QItemSelectionModel::ClearAndSelect);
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
    QAction* export_table = menu.addAction(export_action->text());
    export_table->setShortcut(export_action->shortcut());
    QAction* summary = menu.addAction(summary_action->text());
    summary->setShortcut(summary_action->shortcut());

    const QAction* chosen = menu.exec(mapToGlobal(pos));
    if (!chosen)
        return;
    if (chosen == export_table) {
        exportar_tabla();
        return;
    }
    if (chosen == summary) {
        abrir_resumen();
        return;
    }
    if (current_row_ < 0)
        return;
    const QString address = traffic->text(static_cast<std::uint64_t>(current_row_), 0);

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
    const auto rows = std::min<std::uint64_t>(traffic->row_count(), kReportRows);
    for (std::uint64_t row = 0; row < rows; ++row) {
        const auto cell = [&](int column) { return traffic->text(row, column); };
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

std::optional<VantrelAnalyzer::TableExportChoice> VantrelAnalyzer::ask_export_dialogs()
{
    TableExportChoice choice;
    const std::uint64_t all = traffic->row_count();
    const auto shown = static_cast<std::uint64_t>(traffic->rowCount());
    if (!search_bar->text().isEmpty() && shown != all) {
        QMessageBox which(this);
        which.setWindowTitle(QStringLiteral("Exportar tabla"));
        which.setText(QStringLiteral("El filtro oculta filas. ¿Qué filas se exportan?"));
        const QAbstractButton* every = which.addButton(QStringLiteral("Todas (%1)").arg(all), QMessageBox::AcceptRole);
        const QAbstractButton* filtered =
            which.addButton(QStringLiteral("Las que muestra el filtro (%1)").arg(shown), QMessageBox::AcceptRole);
        which.addButton(QMessageBox::Cancel);
        which.exec();
        if (which.clickedButton() == filtered)
            choice.only_shown = true;
        else if (which.clickedButton() != every)
            return std::nullopt;
    }
    QFileDialog dialog(this, QStringLiteral("Exportar tabla"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    const QString csv = QStringLiteral("CSV (*.csv)");
    dialog.setNameFilters({csv, QStringLiteral("JSON Lines (*.jsonl *.ndjson)")});
    // A name without an ending gets that of the kind chosen.
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog, csv](const QString& kind) {
        dialog.setDefaultSuffix(kind == csv ? QStringLiteral("csv") : QStringLiteral("jsonl"));
    });
    dialog.selectFile(QStringLiteral("Vantrel_Tabla.csv"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    choice.path = dialog.selectedFiles().constFirst();
    return choice;
}

// Written on a thread of its own while the window goes on answering; the table stands still
// meanwhile, so the file holds it as it was when the analyst asked.
void VantrelAnalyzer::exportar_tabla()
{
    if (export_job_) {
        if (export_progress)
            export_progress->raise();
        return;
    }
    const std::optional<TableExportChoice> choice = ask_table_export ? ask_table_export() : std::nullopt;
    if (!choice)
        return;
    const std::optional<vantrel::ExportFormat> format = vantrel::export_format_for(choice->path);
    if (!format) {
        status->showMessage(QStringLiteral("❌ No se exportó la tabla: el nombre %1 ha de acabar en .csv, .jsonl o .ndjson")
                                .arg(choice->path));
        return;
    }
    // A cell being edited keeps its new text, and no other edit starts until the file is written.
    if (QWidget* editor = table->indexWidget(table->currentIndex())) {
        emit table->itemDelegate()->commitData(editor);
        emit table->itemDelegate()->closeEditor(editor);
    }
    edit_triggers_ = static_cast<int>(table->editTriggers());
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);

    std::vector<std::uint32_t> rows;
    if (choice->only_shown) {
        const int shown = traffic->rowCount();
        rows.reserve(static_cast<std::size_t>(shown));
        for (int view_row = 0; view_row < shown; ++view_row)
            rows.push_back(static_cast<std::uint32_t>(traffic->table_row(view_row)));
    }
    export_job_ = std::make_unique<vantrel::TableExportJob>(*traffic, std::move(rows), !choice->only_shown,
                                                            traffic->row_count(), choice->path, *format);
    export_progress = new QProgressDialog(QStringLiteral("Exportando la tabla a %1…").arg(choice->path),
                                          QStringLiteral("Cancelar"), 0, 1000, this);
    export_progress->setWindowTitle(QStringLiteral("Exportar tabla"));
    export_progress->setWindowModality(Qt::NonModal);
    export_progress->setAutoClose(false);
    export_progress->setAutoReset(false);
    export_progress->setMinimumDuration(300);
    export_progress->setValue(0);
    connect(export_progress, &QProgressDialog::canceled, this, [this] {
        if (export_job_)
            export_job_->cancel();
    });
    export_job_->start();
    export_timer_.start();
}

void VantrelAnalyzer::follow_export()
{
    if (!export_job_)
        return;
    const std::uint64_t total = export_job_->total();
    if (!export_job_->finished()) {
        if (export_progress && export_progress->wasCanceled())
            export_job_->cancel();
        if (export_progress && total > 0)
            export_progress->setValue(static_cast<int>(export_job_->done() * 1000 / total));
        return;
    }
    export_timer_.stop();
    const std::unique_ptr<vantrel::TableExportJob> job = std::move(export_job_);
    if (export_progress) {
        export_progress->hide();
        export_progress->deleteLater();
        export_progress = nullptr;
    }
    table->setEditTriggers(QAbstractItemView::EditTriggers(edit_triggers_));
    if (job->succeeded())
        status->showMessage(QStringLiteral("Tabla exportada: %1 (%2 %3)")
                                .arg(job->path(), QString::number(job->total()),
                                     job->total() == 1 ? QStringLiteral("fila") : QStringLiteral("filas")));
    else if (job->was_cancelled())
        status->showMessage(QStringLiteral("Exportación cancelada: %1 no se ha escrito").arg(job->path()));
    else
        status->showMessage(QStringLiteral("❌ No se pudo exportar la tabla a %1: %2").arg(job->path(), job->error()));
    // The records that waited meanwhile come in now.
    pacer_.schedule_frame();
}

void VantrelAnalyzer::abrir_resumen()
{
    if (!summary_window) {
        summary_window = new SummaryWindow(*traffic, this);
        // An address chosen there becomes the filter here.
        connect(summary_window, &SummaryWindow::address_chosen, this, [this](const QString& address) {
            search_bar->setText(address);
            raise();
            activateWindow();
        });
    }
    summary_window->show();
    summary_window->raise();
    summary_window->activateWindow();
}

// Once a second, and not while paused: the plot stands still with the table.
void VantrelAnalyzer::update_plot()
{
    if (worker->is_paused.load())
        return;
    const std::optional<std::int64_t> newest = traffic->summary().newest_second();
    if (!newest)
        return;
    const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
    if (newest != plot_newest_) {
        plot_newest_ = newest;
        plot_newest_seen_ms_ = now_ms;
    }
    // The second after the newest row's: a saved file's last second is whole, and the one in
    // progress of a capture that goes on is still being counted.
    std::int64_t now = *newest + 1;
    if (plot_follows_clock_)
        now = *newest + (now_ms - plot_newest_seen_ms_) / 1000;
    rate_plot->update_from(traffic->summary(), now);
}

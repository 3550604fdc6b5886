#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QHash>
#include <QMainWindow>
#include <QString>
#include <QTimer>

#include "intake_pacer.h"
#include "packet_record.h"
#include "report_clock.h"
#include "sniffer_worker.h"

class QAction;
class GeoWatch;
class RatePlot;
class SummaryWindow;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPoint;
class QProgressDialog;
class QPushButton;
class QStatusBar;
class QTableView;
class TrafficModel;
class QVBoxLayout;
class QWidget;
namespace vantrel {
class TableExportJob;
}

// The one window: live traffic table, filter and pause above it, counters and report button beside it.
class VantrelAnalyzer : public QMainWindow {
    Q_OBJECT

public:
    VantrelAnalyzer();
    // Same window with a capture worker set up by the caller (tests point it at a chosen
    // interface, a saved capture or a local geolocation service).
    explicit VantrelAnalyzer(SnifferWorker::Options worker_options, SnifferWorker::Source source = {});
    ~VantrelAnalyzer() override;

public slots:
    void agregar_datos(const PacketRecord& data);
    void actualizar_stats_visuales();
    void aplicar_filtro();
    void toggle_pausa();
    void mostrar_menu_contexto(const QPoint& pos);
    void exportar_pdf();
    // The table's rows to a CSV or JSON Lines file, chosen in a dialog, written off this thread.
    void exportar_tabla();
    // The "Resumen" window: countries, sources and destinations of the rows; made when first asked for.
    void abrir_resumen();
    // The plot takes the counts of the last minutes; each second, and not while paused.
    void update_plot();

public:
    std::vector<std::pair<QString, quint64>> counter;
    QWidget* main_widget = nullptr;
    QHBoxLayout* main_layout = nullptr;
    QVBoxLayout* left_layout = nullptr;
    QLineEdit* search_bar = nullptr;
    QPushButton* btn_pausa = nullptr;
    QTableView* table = nullptr;
    // The table's rows, every one received, the hidden ones included.
    TrafficModel* traffic = nullptr;
    QFrame* right_panel = nullptr;
    QVBoxLayout* stats_layout = nullptr;
    QLabel* label_title = nullptr;
    QHash<QString, QLabel*> stat_labels;
    // Packets per second of the last minutes, under the counters.
    RatePlot* rate_plot = nullptr;
    QPushButton* btn_pdf = nullptr;
    QStatusBar* status = nullptr;
    // In the status bar's permanent area, shown only when they have something to say.
    QLabel* label_perdidos = nullptr;  // packets the kernel dropped while the capture fell behind
    QLabel* label_memoria = nullptr;   // why the capture paused itself
    QLabel* label_fuente = nullptr;    // the source the analyst named (file, host, interface)
    QLabel* label_guardado = nullptr;  // where the packets are saved, or why not
    QLabel* label_ipfix = nullptr;     // where the IPFIX records go, and how it goes
    QLabel* label_paises = nullptr;    // why the rows have no country: the service does not answer
    QLabel* label_avisos = nullptr;    // what the capture said once and goes on: link layers not read
    std::unique_ptr<SnifferWorker> worker;
    // Asks the geolocation service again, off the capture, when a row gets no country.
    GeoWatch* geo_watch = nullptr;

    // Where the report reads the local time; tests replace it.
    std::function<LocalTimestamp()> report_clock = &local_now;

    // What the analyst chose for an export: the file, and all rows or only those the filter shows.
    struct TableExportChoice {
        QString path;
        bool only_shown = false;
    };
    // Asks for the choice (Qt's save dialog, and which rows when the filter hides some); nullopt
    // when the analyst cancels. Tests replace it.
    std::function<std::optional<TableExportChoice>()> ask_table_export;
    // "Exportar tabla…", also on Ctrl+S.
    QAction* export_action = nullptr;
    // The progress of an export under way, with its Cancel button; null otherwise.
    QProgressDialog* export_progress = nullptr;
    bool exporting() const { return export_job_ != nullptr; }
    // "Resumen…", also on Ctrl+R; the window it opens (null until then).
    QAction* summary_action = nullptr;
    SummaryWindow* summary_window = nullptr;

    // Pause the capture when less memory than this is left to the program, or less disk than
    // this where the table keeps its rows.
    static constexpr std::uint64_t kMemoryReserveBytes = 256ull * 1024 * 1024;
    static constexpr std::uint64_t kDiskReserveBytes = 512ull * 1024 * 1024;

    // The table's current row (in arrival order), also while the filter hides it; -1: none.
    qint64 current_row() const { return current_row_; }

private:
    void take_records();
    void refresh_view();
    void check_memory(qint64 now);
    void show_drops(quint64 dropped);
    void show_end(const QString& message);
    void show_saving(const QString& message);
    void restore_current();
    void pause_for(const QString& reason);
    std::optional<TableExportChoice> ask_export_dialogs();
    void follow_export();

    // Records are taken from the worker and the window redrawn on a clock, not per packet.
    IntakePacer pacer_;
    qint64 last_memory_check_ms_ = 0;
    // How a named source ended; the status line then says it instead of "Sesión Activa".
    QString ended_message_;
    // Records delivered in one round are shown as one insertion at its end.
    bool in_round_ = false;
    qint64 current_row_ = -1;
    int current_column_ = -1;
    // While an export reads the table, no row is added and no cell edited: new records wait for
    // it in the worker's hand-over, and are added when it ends.
    std::unique_ptr<vantrel::TableExportJob> export_job_;
    QTimer export_timer_;
    int edit_triggers_ = 0;
    // The plot is redrawn once a second, from the rows' capture times. For a saved file it ends
    // at the newest row's second; for a capture that goes on, also the seconds the clock has
    // moved since that row are shown, so that a link that goes quiet falls to zero.
    QTimer plot_timer_;
    bool plot_follows_clock_ = true;
    std::optional<std::int64_t> plot_newest_;
    qint64 plot_newest_seen_ms_ = 0;
    // An IPFIX collector source: the status line also counts the exporters heard from lately,
    // as the worker last said.
    bool collector_ = false;
    int exporters_ = 0;
};

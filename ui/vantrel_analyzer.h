#pragma once

#include <array>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QString>

#include "packet_record.h"
#include "report_clock.h"
#include "sniffer_worker.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPoint;
class QPushButton;
class QStatusBar;
class QTableWidget;
class QVBoxLayout;
class QWidget;

// The one window: live traffic table, filter and pause above it, counters and report button beside it.
class VantrelAnalyzer : public QMainWindow {
    Q_OBJECT

public:
    VantrelAnalyzer();
    // Same window with a capture worker set up by the caller (tests point it at a chosen
    // interface, a saved capture or a local geolocation service).
    explicit VantrelAnalyzer(SnifferWorker::Options worker_options);

public slots:
    void agregar_datos(const PacketRecord& data);
    void actualizar_stats_visuales();
    void aplicar_filtro();
    void toggle_pausa();
    void mostrar_menu_contexto(const QPoint& pos);
    void exportar_pdf();

public:
    std::vector<std::pair<QString, quint64>> counter;
    QWidget* main_widget = nullptr;
    QHBoxLayout* main_layout = nullptr;
    QVBoxLayout* left_layout = nullptr;
    QLineEdit* search_bar = nullptr;
    QPushButton* btn_pausa = nullptr;
    QTableWidget* table = nullptr;
    QFrame* right_panel = nullptr;
    QVBoxLayout* stats_layout = nullptr;
    QLabel* label_title = nullptr;
    QHash<QString, QLabel*> stat_labels;
    QPushButton* btn_pdf = nullptr;
    QStatusBar* status = nullptr;
    std::unique_ptr<SnifferWorker> worker;

    // Where the report reads the local time; tests replace it.
    std::function<LocalTimestamp()> report_clock = &local_now;

private:
    void scroll_to_newest();
    using RowCells = std::array<QString, 6>;
    void fill_row(int row, const RowCells& cells);
    void append_pending_rows();

    bool scroll_pending_ = false;
    // While the filter hides rows, each row insertion costs time in proportion to the hidden
    // rows; the records of one pass of the event loop are then appended together at its end.
    qsizetype hidden_rows_ = 0;
    QList<RowCells> pending_rows_;
};

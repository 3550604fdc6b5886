#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QTimer>
#include <QWidget>

#include "traffic_summary.h"

class QAction;
class QCheckBox;
class QLabel;
class QTabWidget;
class QTableView;
class TrafficModel;
class SummaryTable;
struct SummaryInputs;

// "Resumen": a window of its own with the traffic's totals per country, per source and per
// destination address, each in a table sorted on any column. Only the first rows of each order
// are laid out (kShownRows), picked without sorting the rest, so that a second's refresh stays
// cheap at a million addresses; the export writes them all.
class SummaryWindow final : public QWidget {
    Q_OBJECT

public:
    // Rows each table shows of its order.
    static constexpr int kShownRows = 1000;
    // The tables, as the tabs hold them.
    enum Table : int { countries = 0, sources = 1, destinations = 2 };
    static constexpr int kTables = 3;

    // `model` must outlive the window.
    explicit SummaryWindow(TrafficModel& model, QWidget* parent = nullptr);
    ~SummaryWindow() override;

    // Picks the first rows of each table anew from the tallies and shows them, keeping the
    // selected entry selected and the scroll where it was.
    void refresh();

    // The rows each table orders and shows: the model's whole summary, or (with only_filtered
    // checked) one made from the rows the table's filter shows. Null while that one is being made.
    const vantrel::TrafficSummary* summary_shown() const;
    // Whether a summary of the filter's rows is being made (or waits for the filter to finish).
    bool computing() const;
    // Whether the tables are refreshed each second: only while the window is shown.
    bool refreshing() const { return refresh_timer_.isActive(); }

    // Where the export of the current table goes (Qt's save dialog); nullopt when the analyst
    // cancels. Tests replace it.
    std::function<std::optional<QString>()> ask_export_path;
    // The current table, every entry of it in its order, to a CSV file (Ctrl+S).
    void export_current();

    QTabWidget* tabs = nullptr;
    QTableView* views[kTables] = {};
    // Under each table: how many entries it has and how many it shows.
    QLabel* notes[kTables] = {};
    QCheckBox* only_filtered = nullptr;
    // What the last export did, or why it did not.
    QLabel* status = nullptr;
    QAction* export_action = nullptr;

signals:
    // An address double-clicked in the sources' or the destinations' table.
    void address_chosen(const QString& address);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void set_only_filtered(bool on);
    void restart_filtered();
    void summarise_slice();
    bool catch_up(qint64 budget_ns);
    void show_table(int table, bool new_order);
    void update_note(int table);
    QString ask_export_dialog();

    TrafficModel& model_;
    std::unique_ptr<SummaryInputs> inputs_;
    std::unique_ptr<SummaryTable> tables_[kTables];
    // The summary of the filter's rows, and the last table row summed into it (rows are summed in
    // ascending order, so those after it are the ones still to do).
    std::unique_ptr<vantrel::TrafficSummary> filtered_;
    std::optional<std::uint64_t> filtered_last_;
    bool filtered_ready_ = false;
    bool waiting_for_filter_ = false;
    int progress_ = 0;  // percent of the filter's rows summed, while not yet ready
    QTimer refresh_timer_;
    QTimer slice_timer_;
};

#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractTableModel>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "packet_record.h"
#include "row_store.h"
#include "traffic_summary.h"

// The traffic table: every record received, one row each in order of arrival, in six columns
// (ORIGEN, GEO, DESTINO, PROTO, TTL, SISTEMA). Rows are kept as numbers and their texts made
// only for the rows a view draws. The view sees the rows the filter shows; its row numbers are
// those of the whole table.
class TrafficModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int kColumns = 6;

    // `folder`: where the rows are kept on disk; empty: the user's cache folder.
    explicit TrafficModel(const QString& folder = {}, QObject* parent = nullptr);
    // Rows in memory only, never in a file: for a table that stays small.
    explicit TrafficModel(vantrel::MemoryOnly, QObject* parent = nullptr);
    ~TrafficModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Adds a row for `record` at the end, not yet shown to views (see show_new_rows). Returns the
    // counter keys the row raises: the indexes in `counted` of its protocol and of its system, or -1;
    // nullopt when the table is full (row_limit()) and the row was not added.
    std::optional<std::pair<int, int>> append(const PacketRecord& record);
    // Texts whose rows count (the window's counters), in the counters' order; set once, before append.
    void set_counted(const QStringList& keys);
    // Shows the rows appended since the last call as one insertion: visible, whatever the filter.
    void show_new_rows();

    // The whole table, hidden rows included, by row of arrival (row 0 the oldest).
    std::uint64_t row_count() const { return store_.size(); }

    // The filter's and the view's lists hold row numbers in 32 bits: a table takes at most this
    // many rows (some 96 GiB of rows on disk), and refuses any beyond them rather than list a
    // wrong row.
    static constexpr std::uint64_t kMaxRows = 0xffff'ffffu;
    std::uint64_t row_limit() const { return row_limit_; }
    bool full() const { return store_.size() >= row_limit_; }
    // A lower limit, for tests; never above kMaxRows.
    void set_row_limit(std::uint64_t rows) { row_limit_ = std::min(rows, kMaxRows); }
    QString text(std::uint64_t row, int column) const;
    // Whether row `row` came without a TTL (PacketRecord::kNoTtl) and its TTL cell still says so
    // ("sin TTL"), not edited into another text.
    bool ttl_absent(std::uint64_t row) const;
    void set_text(std::uint64_t row, int column, const QString& text);
    bool is_shown(std::uint64_t row) const;
    // The row of the table that a view row shows, and back (-1: hidden).
    std::uint64_t table_row(int view_row) const;
    int view_row(std::uint64_t row) const;

    // Shows the rows in which some cell contains `text`, case ignored, and hides the others. A
    // small table is filtered before this returns; a large one in slices on the event loop, a
    // newer text replacing an older one still under way. filtered() follows when done.
    void set_filter(const QString& text);
    bool filtering() const { return scan_ != nullptr; }

    // A view lays its rows out in pixels counted in an int: at a usual row height it holds some
    // 70 million. Beyond this many rows the view starts at a later row, keeping the newest half
    // (the row numbers stay those of the table; the filter reaches every row).
    static constexpr int kViewLimit = 50'000'000;
    void set_view_limit(int rows);

    const vantrel::RowStore& store() const { return store_; }

    // The picture of the rows: kept by append, from the records' numbers (an edited cell changes
    // nothing in it).
    const vantrel::TrafficSummary& summary() const;
    // Whether append keeps the summary (on by default; off only to measure what it costs).
    void set_summary_enabled(bool enabled);
    // The autonomous system of a row's source as the service last told it ("AS15169 Google LLC");
    // empty when not known, or when the source came as a text no row number holds.
    QString source_as(std::uint64_t row) const;
    // A text of the country, protocol and system columns, by the index the rows and the summary
    // hold; empty for one not listed (TrafficSummary::kNoText).
    const QString& text_at(std::uint16_t index) const;
    // An address of the summary as the table writes it; empty for a key the table does not hold.
    QString key_text(vantrel::TrafficSummary::AddressKey key) const;
    // Adds row `row` of the table to `into` as append added it to summary(), with its source's
    // AS as summary() knows it: a summary of some rows (those a filter shows) is made of these,
    // `into` sharing summary()'s AS texts (share_as_texts) before the first.
    void summarise_row(std::uint64_t row, vantrel::TrafficSummary& into) const;
    // The plot's label of a protocol text index.
    static vantrel::TrafficSummary::Protocol protocol_of(std::uint16_t index);

signals:
    void filtered();

private:
    struct Scan;
    QString cell_text(const vantrel::TrafficRow& row, int column) const;
    std::uint16_t intern(const QString& text, bool* ok);
    // The IPv6 table's index of an address in RFC 5952 text; nullopt for any other text.
    std::optional<std::uint32_t> ipv6_index(const QString& text);
    void run_scan();
    bool scan_slice(Scan& scan, qint64 budget_ns);
    void finish_scan();
    void init();
    // Rows of the table the view could show: all, or those the filter left.
    std::uint64_t listed() const { return all_shown_ ? shown_ : visible_.size(); }
    std::uint64_t first_to_view() const;

    vantrel::RowStore store_;
    std::uint64_t row_limit_ = kMaxRows;
    std::uint64_t shown_ = 0;  // rows views have been told of
    // Texts of the country, protocol and system columns, each kept once.
    std::vector<QString> texts_;
    QHash<QString, std::uint16_t> text_index_;
    std::vector<int> counted_;  // per text: the counter it raises, or -1
    QStringList counted_keys_;
    // Last text seen in each of the three columns: the same shared string comes again and again.
    std::array<QString, 3> last_text_;
    std::array<std::uint16_t, 3> last_index_{};
    std::array<bool, 3> last_set_{};
    // IPv6 addresses of the rows, each kept once, and the texts recently read for them.
    vantrel::Ipv6AddressTable ipv6_;
    struct Ipv6Memo {
        QString text;
        std::uint32_t index = 0;
    };
    std::array<Ipv6Memo, 64> ipv6_memo_;
    // Cells whose text is not the one the row's numbers make: edited in place, or a value that
    // does not fit them.
    std::map<std::uint64_t, std::array<std::optional<QString>, kColumns>> edited_;
    // Rows the view shows, by view row; empty with all_shown_ when every row is shown. Every row
    // number fits: a table holds at most kMaxRows rows.
    std::vector<std::uint32_t> visible_;
    bool all_shown_ = true;
    std::uint64_t first_listed_ = 0;  // the view's row 0 is this entry of the rows listed
    int view_limit_ = kViewLimit;
    std::unique_ptr<Scan> scan_;
    QTimer scan_timer_;
    // The summary of every row appended, and the AS texts recently read: like the addresses, the
    // worker hands the same shared text for the same AS.
    vantrel::TrafficSummary summary_;
    bool summary_enabled_ = true;
    struct AsMemo {
        QString text;
        std::uint32_t index = 0;
    };
    std::array<AsMemo, 256> as_memo_;
    std::uint32_t as_index(const QString& text);
};

#include "summary_window.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QAction>
#include <QApplication>
#include <QBrush>
#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "file_writes.h"
#include "table_export.h"
#include "traffic_model.h"
#include "unique_fd.h"

using vantrel::TrafficSummary;
using AddressTally = TrafficSummary::AddressTally;
using CountryTally = TrafficSummary::CountryTally;
using AddressKey = TrafficSummary::AddressKey;

namespace {

// Shown rows summed from the filter's rows without yielding to the event loop; a larger sum goes
// in slices of this long, as the table's own filter does.
constexpr std::uint64_t kQuickRows = 65536;
constexpr qint64 kSliceNs = 12'000'000;
// Bytes of the export gathered before each write.
constexpr std::size_t kWriteBytes = 4 << 20;

// What a column of the tables shows.
enum class Field { address, country, as, packets, share, first_seen, last_seen, system, distinct_sources };

struct Column {
    Field field;
    const char* header;
};

constexpr Column kCountryColumns[] = {{Field::country, "País"},
                                      {Field::packets, "Paquetes"},
                                      {Field::share, "Cuota"},
                                      {Field::distinct_sources, "Orígenes distintos"}};
constexpr Column kAddressColumns[] = {{Field::address, "Dirección"},      {Field::country, "País"},
                                      {Field::as, "AS"},                  {Field::packets, "Paquetes"},
                                      {Field::share, "Cuota"},            {Field::first_seen, "Primera vez"},
                                      {Field::last_seen, "Última vez"},   {Field::system, "Sistema"}};
constexpr int kPacketsColumn = 1;          // in the countries' table
constexpr int kAddressPacketsColumn = 3;   // in the addresses' tables

const char* const kTableStyle = R"(
            QTableView { background:#0a0a0a; color:#0f0; gridline-color:#002200; font-family:Consolas;
                         selection-background-color:#004400; selection-color:#0f0; }
            QHeaderView::section { background:#001a00; color:#0f0; border:1px solid #004400; padding:5px; }
            QHeaderView { background:#0a0a0a; }
            QTableCornerButton::section { background:#001a00; border:1px solid #004400; }
            QHeaderView::up-arrow, QHeaderView::down-arrow { image:none; width:0px; height:0px; }
        )";

// The sorted column's mark in its header, drawn here in the window's green (the style sheet
// leaves the style's own arrow out).
const QIcon& sort_mark(Qt::SortOrder order)
{
    static const auto make = [](bool down) {
        QPixmap pixmap(10, 10);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 255, 0));
        const QPolygonF triangle = down ? QPolygonF({QPointF(0, 2), QPointF(10, 2), QPointF(5, 8)})
                                        : QPolygonF({QPointF(0, 8), QPointF(10, 8), QPointF(5, 2)});
        painter.drawPolygon(triangle);
        painter.end();
        return QIcon(pixmap);
    };
    static const QIcon down = make(true), up = make(false);
    return order == Qt::DescendingOrder ? down : up;
}

// A width that shows what a column usually holds whole.
int natural_width(Field field, const QFontMetrics& metrics, const QString& header)
{
    const char* widest = "";
    switch (field) {
    case Field::address: widest = "2001:db8:85a3::8a2e:7334"; break;
    case Field::country: widest = "LAN"; break;
    case Field::as: widest = "AS15169 Google LLC"; break;
    case Field::packets:
    case Field::distinct_sources: widest = "999.999.999"; break;
    case Field::share: widest = "100,0 %"; break;
    case Field::first_seen:
    case Field::last_seen: widest = "2024-05-01 09:30:00"; break;
    case Field::system: widest = "Linux/Android"; break;
    default: break;
    }
    // Room for the cell's and the header's padding and the sort mark.
    return std::max(metrics.horizontalAdvance(QLatin1String(widest)), metrics.horizontalAdvance(header)) + 36;
}

bool numeric(Field field)
{
    return field == Field::packets || field == Field::share || field == Field::first_seen
        || field == Field::last_seen || field == Field::distinct_sources;
}

// "1.234.567": digits grouped in threes by points, as Spanish writes them.
QString grouped(std::uint64_t value)
{
    const std::string digits = std::to_string(value);
    QString text;
    text.reserve(static_cast<qsizetype>(digits.size() + digits.size() / 3));
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += u'.';
        text += QLatin1Char(digits[i]);
    }
    return text;
}

// Tenths of a percent, rounded half up.
std::uint64_t share_permille(std::uint64_t packets, std::uint64_t rows)
{
    return rows == 0 ? 0 : (packets * 2000 + rows) / (2 * rows);
}

// "12,5 %".
QString share_text(std::uint64_t packets, std::uint64_t rows)
{
    const std::uint64_t permille = share_permille(packets, rows);
    return QStringLiteral("%1,%2 %").arg(grouped(permille / 10)).arg(permille % 10);
}

// "12.500": the percentage with three decimals, for a file that a program reads.
void append_share(std::string& out, std::uint64_t packets, std::uint64_t rows)
{
    const std::uint64_t thousandths = rows == 0 ? 0 : (packets * 200'000 + rows) / (2 * rows);
    out += std::to_string(thousandths / 1000);
    out.push_back('.');
    const std::string decimals = std::to_string(thousandths % 1000);
    out.append(3 - decimals.size(), '0');
    out += decimals;
}

// Capture time in the analyst's local time, to the second.
QString local_time_text(std::int64_t time_us)
{
    const std::int64_t seconds = time_us / 1'000'000 - (time_us % 1'000'000 < 0 ? 1 : 0);
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// "3 direcciones", "1 dirección".
QString counted(std::uint64_t count, const char* one, const char* many)
{
    return grouped(count) + u' ' + QString::fromUtf8(count == 1 ? one : many);
}

// Names in the order a reader expects ("macOS/iOS" between "Linux/Android" and "Windows"), and
// still one order for names that differ in case only.
int compare_names(const QString& a, const QString& b)
{
    const int folded = a.compare(b, Qt::CaseInsensitive);
    return folded != 0 ? folded : a.compare(b);
}

// An order-keeping unsigned value of a signed one.
std::uint64_t ordered_bits(std::int64_t value)
{
    return static_cast<std::uint64_t>(value) ^ (std::uint64_t{1} << 63);
}

// The autonomous system's number in a text such as "AS15169 Google LLC"; nullopt without one.
std::optional<std::uint64_t> as_number(const QString& text)
{
    if (!text.startsWith(QLatin1String("AS")) || text.size() < 3 || !text.at(2).isDigit())
        return std::nullopt;
    std::uint64_t number = 0;
    for (qsizetype i = 2; i < text.size() && text.at(i).isDigit() && number < (std::uint64_t{1} << 40); ++i)
        number = number * 10 + static_cast<std::uint64_t>(text.at(i).digitValue());
    return number;
}

}  // namespace

// An entry of an address table reduced to what orders it, so that ordering a million of them
// reads no tally: entries compare as (kind, a, b), the order's first entry least.
struct SummarySortItem {
    std::uint64_t a;
    std::uint64_t b;
    std::uint32_t index;  // in the tallies
    std::uint32_t kind;

    bool operator<(const SummarySortItem& other) const
    {
        if (kind != other.kind)
            return kind < other.kind;
        return a != other.a ? a < other.a : b < other.b;
    }
};

// What the three tables read: the table's texts, the summary being shown; and what ordering them
// needs, kept from one refresh to the next: the IPv6 addresses as two numbers each (by index, an
// address's index never changes), and room for the sort items.
struct SummaryInputs {
    TrafficModel& model;
    const TrafficSummary* summary = nullptr;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ipv6;
    std::vector<SummarySortItem> items;

    explicit SummaryInputs(TrafficModel& m) : model(m) {}

    // The address of an IPv6 index as its first and last 64 bits.
    const std::pair<std::uint64_t, std::uint64_t>& ipv6_halves(std::uint32_t index)
    {
        while (ipv6.size() <= index) {
            std::uint8_t bytes[16] = {};
            const QByteArray text = model.key_text(TrafficSummary::kIpv6Key | ipv6.size()).toLatin1();
            ::inet_pton(AF_INET6, text.constData(), bytes);
            std::uint64_t high = 0, low = 0;
            for (int i = 0; i < 8; ++i) {
                high = high << 8 | bytes[i];
                low = low << 8 | bytes[8 + i];
            }
            ipv6.emplace_back(high, low);
        }
        return ipv6[index];
    }
};

// One of the three tables: the first kShownRows entries of the summary in the chosen order, as
// they were at the last refresh.
class SummaryTable final : public QAbstractTableModel {
    QString text_of(std::uint16_t index) const
    {
        return index == TrafficSummary::kNoText ? QString() : inputs_.model.text_at(index);
    }

    // By the table's own summary, which numbers the autonomous systems of every summary made
    // from its rows (one made from some rows copies its list only once, at the start).
    const QString& as_text(std::uint32_t as) const { return inputs_.model.summary().as_text(as); }

    // The order of the countries: by the sorted column, then by name.
    auto country_order() const
    {
        const Field field = columns_[sort_column_].field;
        const bool descending = order_ == Qt::DescendingOrder;
        return [this, field, descending](const CountryTally& a, const CountryTally& b) {
            const QString name_a = text_of(a.geo), name_b = text_of(b.geo);
            std::uint64_t va = 0, vb = 0;
            switch (field) {
            case Field::packets:
            case Field::share: va = a.packets, vb = b.packets; break;
            case Field::distinct_sources: va = a.sources, vb = b.sources; break;
            default: {
                const int by_name = compare_names(name_a, name_b);
                if (by_name != 0)
                    return descending ? by_name > 0 : by_name < 0;
                return a.geo < b.geo;
            }
            }
            if (va != vb)
                return descending ? va > vb : va < vb;
            const int by_name = compare_names(name_a, name_b);
            return by_name != 0 ? by_name < 0 : a.geo < b.geo;
        };
    }

public:
    SummaryTable(SummaryWindow::Table kind, SummaryInputs& inputs, QObject* parent)
        : QAbstractTableModel(parent), kind_(kind), inputs_(inputs)
    {
        if (kind == SummaryWindow::countries) {
            columns_ = kCountryColumns;
            column_count_ = std::size(kCountryColumns);
            sort_column_ = kPacketsColumn;
        } else {
            columns_ = kAddressColumns;
            // The destinations' system is not known: only a source's packets tell it.
            column_count_ = std::size(kAddressColumns) - (kind == SummaryWindow::destinations ? 1 : 0);
            sort_column_ = kAddressPacketsColumn;
        }
    }

    // Called when the analyst picks another order; the window then picks the rows anew.
    std::function<void()> order_changed;

    int rowCount(const QModelIndex& parent = {}) const override
    {
        if (parent.isValid())
            return 0;
        return static_cast<int>(kind_ == SummaryWindow::countries ? countries_.size() : addresses_.size());
    }

    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : column_count_; }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount() || index.column() >= column_count_)
            return {};
        const Field field = columns_[index.column()].field;
        switch (role) {
        case Qt::DisplayRole:
            return text(index.row(), field);
        case Qt::ToolTipRole:
            // An IPv6 address or a long AS name may be cut on screen.
            return field == Field::address || field == Field::as ? text(index.row(), field) : QVariant();
        case Qt::TextAlignmentRole:
            return int((numeric(field) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        case Qt::ForegroundRole: {
            static const QVariant green = QBrush(Qt::green);
            return green;
        }
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation == Qt::Horizontal && section >= 0 && section < column_count_) {
            if (role == Qt::DisplayRole)
                return QString::fromUtf8(columns_[section].header);
            // A first click on a count puts the largest first, on a text the first in order.
            if (role == Qt::InitialSortOrderRole)
                return int(numeric(columns_[section].field) ? Qt::DescendingOrder : Qt::AscendingOrder);
            if (role == Qt::DecorationRole && section == sort_column_)
                return sort_mark(order_);
        }
        return QAbstractTableModel::headerData(section, orientation, role);
    }

    void sort(int column, Qt::SortOrder order) override
    {
        if (column < 0 || column >= column_count_ || (column == sort_column_ && order == order_))
            return;
        const int before = sort_column_;
        sort_column_ = column;
        order_ = order;
        emit headerDataChanged(Qt::Horizontal, std::min(before, column), std::max(before, column));
        if (order_changed)
            order_changed();
    }

    int sort_column() const { return sort_column_; }
    bool is_address(int column) const
    {
        return column >= 0 && column < column_count_ && columns_[column].field == Field::address;
    }

    // Lays the columns out: the countries' four share the width; an address table's columns are
    // as wide as what they usually hold (the analyst may change that), the last one taking what
    // is left.
    void lay_out(QTableView* view) const
    {
        QHeaderView* header = view->horizontalHeader();
        if (kind_ == SummaryWindow::countries) {
            header->setSectionResizeMode(QHeaderView::Stretch);
            return;
        }
        view->ensurePolished();
        header->setSectionResizeMode(QHeaderView::Interactive);
        header->setStretchLastSection(true);
        for (int column = 0; column < column_count_; ++column) {
            header->resizeSection(column, natural_width(columns_[column].field, view->fontMetrics(),
                                                        QString::fromUtf8(columns_[column].header)));
        }
    }

    // Entries of the summary (all of them, not only those shown) at the last refresh.
    std::uint64_t entries() const { return entries_; }
    std::uint64_t other_packets() const { return other_packets_; }

    // What stays the same of an entry from one refresh to the next: its address, or its country.
    std::uint64_t key(int row) const
    {
        return kind_ == SummaryWindow::countries ? countries_[static_cast<std::size_t>(row)].geo
                                                 : addresses_[static_cast<std::size_t>(row)].key;
    }
    int row_of(std::uint64_t key) const
    {
        for (int row = 0; row < rowCount(); ++row) {
            if (this->key(row) == key)
                return row;
        }
        return -1;
    }

    // Picks the first rows anew from the inputs' summary.
    void recompute()
    {
        beginResetModel();
        const TrafficSummary* summary = inputs_.summary;
        rows_ = summary ? summary->rows() : 0;
        countries_.clear();
        addresses_.clear();
        entries_ = 0;
        other_packets_ = 0;
        if (summary && kind_ == SummaryWindow::countries) {
            countries_ = summary->countries();
            entries_ = countries_.size();
            // A few hundred countries: sorted whole.
            std::sort(countries_.begin(), countries_.end(), country_order());
            if (countries_.size() > static_cast<std::size_t>(SummaryWindow::kShownRows))
                countries_.resize(static_cast<std::size_t>(SummaryWindow::kShownRows));
        } else if (summary) {
            const std::vector<AddressTally>& tallies = this->tallies(*summary);
            entries_ = tallies.size();
            other_packets_ = kind_ == SummaryWindow::sources ? summary->other_source_packets()
                                                             : summary->other_destination_packets();
            // The first rows without sorting the rest: linear, whatever order the tallies are in.
            std::vector<SummarySortItem>& items = order_items(tallies);
            const auto wanted = static_cast<std::ptrdiff_t>(
                std::min(items.size(), static_cast<std::size_t>(SummaryWindow::kShownRows)));
            std::nth_element(items.begin(), items.begin() + wanted, items.end());
            std::sort(items.begin(), items.begin() + wanted);
            addresses_.reserve(static_cast<std::size_t>(wanted));
            for (auto item = items.begin(); item != items.begin() + wanted; ++item)
                addresses_.push_back(tallies[item->index]);
        }
        endResetModel();
    }

    // The whole table in its order as CSV, a header row first: `write` is handed the bytes a
    // part at a time. Numbers are written plainly (the share as a percentage with a decimal
    // point), times as the rows' export writes them (UTC).
    template <class Write>
    bool write_csv(Write write, std::uint64_t* entries) const
    {
        *entries = 0;
        const TrafficSummary* summary = inputs_.summary;
        std::string out;
        for (int column = 0; column < column_count_; ++column) {
            if (column > 0)
                out.push_back(',');
            vantrel::append_csv_field(out, columns_[column].field == Field::share
                                               ? QStringLiteral("Cuota (%)")
                                               : QString::fromUtf8(columns_[column].header));
        }
        out += "\r\n";
        if (!summary)
            return write(out);
        const std::uint64_t rows = summary->rows();
        const auto flush = [&](bool last) {
            if (!last && out.size() < kWriteBytes)
                return true;
            const bool written = write(out);
            out.clear();
            return written;
        };
        if (kind_ == SummaryWindow::countries) {
            std::vector<CountryTally> all = summary->countries();
            std::sort(all.begin(), all.end(), country_order());
            for (const CountryTally& country : all) {
                for (int column = 0; column < column_count_; ++column) {
                    if (column > 0)
                        out.push_back(',');
                    append_csv(out, country, columns_[column].field, rows);
                }
                out += "\r\n";
                ++*entries;
                if (!flush(false))
                    return false;
            }
            return flush(true);
        }
        const std::vector<AddressTally>& tallies = this->tallies(*summary);
        std::vector<SummarySortItem>& items = order_items(tallies);
        std::sort(items.begin(), items.end());
        for (const SummarySortItem& item : items) {
            for (int column = 0; column < column_count_; ++column) {
                if (column > 0)
                    out.push_back(',');
                append_csv(out, tallies[item.index], columns_[column].field, rows);
            }
            out += "\r\n";
            ++*entries;
            if (!flush(false))
                return false;
        }
        return flush(true);
    }

private:
    const std::vector<AddressTally>& tallies(const TrafficSummary& summary) const
    {
        return kind_ == SummaryWindow::sources ? summary.sources() : summary.destinations();
    }

    QString text(int row, Field field) const
    {
        const auto at = static_cast<std::size_t>(row);
        if (kind_ == SummaryWindow::countries) {
            const CountryTally& country = countries_[at];
            switch (field) {
            case Field::country: return text_of(country.geo);
            case Field::packets: return grouped(country.packets);
            case Field::share: return share_text(country.packets, rows_);
            case Field::distinct_sources: return grouped(country.sources);
            default: return {};
            }
        }
        const AddressTally& tally = addresses_[at];
        switch (field) {
        case Field::address: return inputs_.model.key_text(tally.key);
        case Field::country: return text_of(tally.geo);
        case Field::as: return as_text(tally.as);
        case Field::packets: return grouped(tally.packets);
        case Field::share: return share_text(tally.packets, rows_);
        case Field::first_seen: return local_time_text(tally.first_us);
        case Field::last_seen: return local_time_text(tally.last_us);
        case Field::system: return text_of(tally.os);
        default: return {};
        }
    }

    void append_csv(std::string& out, const CountryTally& country, Field field, std::uint64_t rows) const
    {
        switch (field) {
        case Field::country: vantrel::append_csv_field(out, text_of(country.geo)); break;
        case Field::packets: out += std::to_string(country.packets); break;
        case Field::share: append_share(out, country.packets, rows); break;
        case Field::distinct_sources: out += std::to_string(country.sources); break;
        default: break;
        }
    }

    void append_csv(std::string& out, const AddressTally& tally, Field field, std::uint64_t rows) const
    {
        switch (field) {
        case Field::address: vantrel::append_csv_field(out, inputs_.model.key_text(tally.key)); break;
        case Field::country: vantrel::append_csv_field(out, text_of(tally.geo)); break;
        case Field::as: vantrel::append_csv_field(out, as_text(tally.as)); break;
        case Field::packets: out += std::to_string(tally.packets); break;
        case Field::share: append_share(out, tally.packets, rows); break;
        case Field::first_seen: vantrel::append_capture_time(out, tally.first_us); break;
        case Field::last_seen: vantrel::append_capture_time(out, tally.last_us); break;
        case Field::system: vantrel::append_csv_field(out, text_of(tally.os)); break;
        default: break;
        }
    }

    // Every entry of `tallies` as a sort item of the sorted column and order: its value (a text
    // by its rank among the texts present), then its address; an address column by the address,
    // IPv4 before IPv6. In the inputs' room for them.
    std::vector<SummarySortItem>& order_items(const std::vector<AddressTally>& tallies) const
    {
        const Field field = columns_[sort_column_].field;
        const bool descending = order_ == Qt::DescendingOrder;
        std::vector<SummarySortItem>& items = inputs_.items;
        items.resize(tallies.size());
        if (field == Field::address) {
            for (std::uint32_t i = 0; i < tallies.size(); ++i) {
                const AddressKey key = tallies[i].key;
                SummarySortItem item{key, 0, i, 0};
                if (key & TrafficSummary::kIpv6Key) {
                    const auto& [high, low] = inputs_.ipv6_halves(static_cast<std::uint32_t>(key));
                    item = {high, low, i, 1};
                }
                if (descending)
                    item = {~item.a, ~item.b, i, 1 - item.kind};
                items[i] = item;
            }
            return items;
        }
        std::uint64_t largest = 0;
        for (std::uint32_t i = 0; i < tallies.size(); ++i) {
            const AddressTally& tally = tallies[i];
            std::uint64_t value;
            switch (field) {
            case Field::country: value = tally.geo; break;
            case Field::system: value = tally.os; break;
            case Field::as: value = tally.as; break;
            case Field::first_seen: value = ordered_bits(tally.first_us); break;
            case Field::last_seen: value = ordered_bits(tally.last_us); break;
            default: value = tally.packets; break;
            }
            largest = std::max(largest, value);
            items[i] = {value, tally.key, i, 0};
        }
        if (field == Field::country || field == Field::system || field == Field::as) {
            const std::vector<std::uint32_t> rank = text_ranks(field, items, largest);
            for (SummarySortItem& item : items)
                item.a = rank[static_cast<std::size_t>(item.a)];
        }
        if (descending) {
            for (SummarySortItem& item : items)
                item.a = ~item.a;
        }
        return items;
    }

    // The rank of each text index present in `items` (their `a`) among those texts: names in a
    // reader's order, no text first; autonomous systems by number ("AS9" before "AS10"), then name.
    std::vector<std::uint32_t> text_ranks(Field field, const std::vector<SummarySortItem>& items, std::uint64_t largest) const
    {
        std::vector<std::uint8_t> present(static_cast<std::size_t>(largest) + 1, 0);
        for (const SummarySortItem& item : items)
            present[static_cast<std::size_t>(item.a)] = 1;
        struct Text {
            std::uint32_t index;
            bool none;
            std::optional<std::uint64_t> number;
            QString text;
        };
        std::vector<Text> used;
        for (std::uint32_t index = 0; index < present.size(); ++index) {
            if (!present[index])
                continue;
            const QString text = field == Field::as ? as_text(index) : text_of(static_cast<std::uint16_t>(index));
            used.push_back({index, text.isEmpty(), field == Field::as ? as_number(text) : std::nullopt, text});
        }
        std::sort(used.begin(), used.end(), [](const Text& a, const Text& b) {
            if (a.none != b.none)
                return a.none;
            if (a.number.has_value() != b.number.has_value())
                return a.number.has_value();
            if (a.number != b.number)
                return *a.number < *b.number;
            const int by_name = compare_names(a.text, b.text);
            return by_name != 0 ? by_name < 0 : a.index < b.index;
        });
        std::vector<std::uint32_t> rank(present.size(), 0);
        for (std::size_t i = 0; i < used.size(); ++i)
            rank[used[i].index] = static_cast<std::uint32_t>(i);
        return rank;
    }

    SummaryWindow::Table kind_;
    SummaryInputs& inputs_;
    const Column* columns_;
    int column_count_;
    int sort_column_;
    Qt::SortOrder order_ = Qt::DescendingOrder;
    std::uint64_t rows_ = 0;
    std::uint64_t entries_ = 0;
    std::uint64_t other_packets_ = 0;
    std::vector<CountryTally> countries_;
    std::vector<AddressTally> addresses_;
};

SummaryWindow::SummaryWindow(TrafficModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model), inputs_(std::make_unique<SummaryInputs>(model))
{
    setWindowTitle(QStringLiteral("Resumen"));
    // The window's own background from its style sheet, as a plain widget has none to paint.
    setAttribute(Qt::WA_StyledBackground);
    resize(1250, 700);
    setStyleSheet(QStringLiteral("SummaryWindow { background:#001100; }"
                                 " QLabel, QCheckBox { color:#0f0; font-family:Consolas; }"
                                 " QTabWidget::pane { border:1px solid #004400; }"
                                 " QTabBar::tab { background:#001a00; color:#0f0; border:1px solid #004400;"
                                 " padding:5px 14px; font-family:Consolas; }"
                                 " QTabBar::tab:selected { background:#003300; }"));

    auto* layout = new QVBoxLayout(this);
    only_filtered = new QCheckBox(QStringLiteral("Solo las filas que muestra el filtro"));
    layout->addWidget(only_filtered);

    tabs = new QTabWidget;
    const char* const names[kTables] = {"Países", "Orígenes", "Destinos"};
    for (int table = 0; table < kTables; ++table) {
        tables_[table] = std::make_unique<SummaryTable>(static_cast<Table>(table), *inputs_, nullptr);
        auto* page = new QWidget;
        auto* page_layout = new QVBoxLayout(page);
        QTableView* view = views[table] = new QTableView;
        view->setModel(tables_[table].get());
        view->setStyleSheet(QString::fromLatin1(kTableStyle));
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        view->setWordWrap(false);
        view->setTextElideMode(Qt::ElideMiddle);
        view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 8);
        tables_[table]->lay_out(view);
        view->horizontalHeader()->setSortIndicator(tables_[table]->sort_column(), Qt::DescendingOrder);
        view->horizontalHeader()->setSortIndicatorShown(true);
        view->horizontalHeader()->setSectionsClickable(true);
        connect(view, &QAbstractItemView::doubleClicked, this, [this, table](const QModelIndex& index) {
            if (index.isValid() && tables_[table]->is_address(index.column()))
                emit address_chosen(index.data().toString());
        });
        page_layout->addWidget(view);
        notes[table] = new QLabel;
        page_layout->addWidget(notes[table]);
        tabs->addTab(page, QString::fromUtf8(names[table]));
    }
    layout->addWidget(tabs);
    status = new QLabel;
    status->setWordWrap(true);
    layout->addWidget(status);

    for (int table = 0; table < kTables; ++table) {
        // A click on a header asks the model for that order: it is computed and shown at once,
        // from the top.
        tables_[table]->order_changed = [this, table] { show_table(table, true); };
        views[table]->setSortingEnabled(true);
    }

    export_action = new QAction(QStringLiteral("Exportar tabla…"), this);
    export_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    export_action->setShortcutContext(Qt::WindowShortcut);
    addAction(export_action);
    connect(export_action, &QAction::triggered, this, &SummaryWindow::export_current);
    ask_export_path = [this]() -> std::optional<QString> {
        const QString path = ask_export_dialog();
        return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    };

    connect(only_filtered, &QCheckBox::toggled, this, &SummaryWindow::set_only_filtered);
    connect(&model_, &TrafficModel::filtered, this, [this] {
        if (only_filtered->isChecked())
            restart_filtered();
    });
    refresh_timer_.setInterval(1000);
    connect(&refresh_timer_, &QTimer::timeout, this, &SummaryWindow::refresh);
    slice_timer_.setInterval(0);
    connect(&slice_timer_, &QTimer::timeout, this, &SummaryWindow::summarise_slice);

    refresh();
}

SummaryWindow::~SummaryWindow()
{
    // The views go before the models they show.
    for (QTableView*& view : views) {
        delete view;
        view = nullptr;
    }
}

bool SummaryWindow::computing() const
{
    return only_filtered->isChecked() && (waiting_for_filter_ || !filtered_ready_);
}

const TrafficSummary* SummaryWindow::summary_shown() const
{
    if (!only_filtered->isChecked())
        return &model_.summary();
    return filtered_ready_ ? filtered_.get() : nullptr;
}

void SummaryWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refresh();
    refresh_timer_.start();
}

void SummaryWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    refresh_timer_.stop();
    // Room for ordering a million entries is not kept for a window out of sight.
    std::vector<SummarySortItem>().swap(inputs_->items);
}

void SummaryWindow::refresh()
{
    if (only_filtered->isChecked() && model_.filtering()) {
        // The filter runs again: its end (filtered()) starts the sum anew.
        slice_timer_.stop();
        waiting_for_filter_ = true;
        filtered_ready_ = false;
    } else if (only_filtered->isChecked() && filtered_ready_ && !catch_up(kSliceNs)) {
        // The filter's rows that came since the last second are added first.
        slice_timer_.start();
    }
    for (int table = 0; table < kTables; ++table)
        show_table(table, false);
}

// Picks the rows of one table anew. The selected entry stays selected wherever it now is; the
// scroll stays where it was, or after a new order goes back to the top.
void SummaryWindow::show_table(int table, bool new_order)
{
    SummaryTable& model = *tables_[table];
    QTableView* view = views[table];
    const QModelIndex current = view->currentIndex();
    const std::optional<std::uint64_t> key =
        current.isValid() ? std::optional<std::uint64_t>(model.key(current.row())) : std::nullopt;
    const int column = current.isValid() ? current.column() : 0;
    const int scroll = view->verticalScrollBar()->value();

    inputs_->summary = summary_shown();
    model.recompute();

    const int row = key ? model.row_of(*key) : -1;
    if (row >= 0)
        view->selectionModel()->setCurrentIndex(model.index(row, column),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    if (new_order) {
        if (row >= 0)
            view->scrollTo(model.index(row, column));
        else
            view->scrollToTop();
    } else {
        view->verticalScrollBar()->setValue(scroll);
    }
    update_note(table);
}

void SummaryWindow::update_note(int table)
{
    const SummaryTable& model = *tables_[table];
    QString note;
    if (waiting_for_filter_) {
        note = QStringLiteral("Esperando a que el filtro termine…");
    } else if (computing()) {
        note = QStringLiteral("Calculando con las filas que muestra el filtro… %1 %").arg(progress_);
    } else {
        const bool countries = table == Table::countries;
        note = countries ? counted(model.entries(), "país", "países") : counted(model.entries(), "dirección", "direcciones");
        if (model.entries() > static_cast<std::uint64_t>(model.rowCount()))
            note += (countries ? QStringLiteral("; se muestran los %1 primeros") : QStringLiteral("; se muestran las %1 primeras"))
                        .arg(grouped(static_cast<std::uint64_t>(model.rowCount())));
        if (model.other_packets() > 0)
            note += QStringLiteral("; más %1 de otras direcciones (el resumen guarda hasta %2)")
                        .arg(counted(model.other_packets(), "paquete", "paquetes"), grouped(TrafficSummary::kMaxAddresses));
    }
    notes[table]->setText(note);
}

void SummaryWindow::set_only_filtered(bool on)
{
    if (on) {
        restart_filtered();
        return;
    }
    slice_timer_.stop();
    waiting_for_filter_ = false;
    filtered_ready_ = false;
    filtered_last_.reset();
    refresh();
    filtered_.reset();
}

// From scratch: the filter shows another set of rows.
void SummaryWindow::restart_filtered()
{
    slice_timer_.stop();
    filtered_ready_ = false;
    filtered_last_.reset();
    progress_ = 0;
    waiting_for_filter_ = model_.filtering();
    // The tables let go of the summary before it goes.
    refresh();
    filtered_ = std::make_unique<TrafficSummary>();
    filtered_->share_as_texts(model_.summary());
    if (waiting_for_filter_)
        return;
    // A few rows are summed at once; more go in slices from the event loop, the first one too,
    // so that the window answers (and says what it does) from the start.
    if (static_cast<std::uint64_t>(model_.rowCount()) <= kQuickRows) {
        summarise_slice();
        return;
    }
    slice_timer_.start();
    for (int table = 0; table < kTables; ++table)
        update_note(table);
}

void SummaryWindow::summarise_slice()
{
    if (!filtered_) {
        slice_timer_.stop();
        return;
    }
    if (model_.filtering()) {
        // Its end starts the sum again.
        slice_timer_.stop();
        waiting_for_filter_ = true;
        return;
    }
    waiting_for_filter_ = false;
    const std::uint64_t left = static_cast<std::uint64_t>(model_.rowCount());
    if (!catch_up(left <= kQuickRows && !filtered_ready_ ? -1 : kSliceNs)) {
        slice_timer_.start();
        if (!filtered_ready_) {
            for (int table = 0; table < kTables; ++table)
                update_note(table);
        }
        return;
    }
    slice_timer_.stop();
    if (!filtered_ready_) {
        filtered_ready_ = true;
        refresh();
    }
}

// Sums the rows the filter shows after the last one summed, until done (true) or until `budget_ns`
// has passed (negative: no limit). The view's rows list the shown rows in ascending order.
bool SummaryWindow::catch_up(qint64 budget_ns)
{
    const int count = model_.rowCount();
    int next = 0;
    if (filtered_last_) {
        // The first view row after the last row summed.
        int low = 0, high = count;
        while (low < high) {
            const int middle = low + (high - low) / 2;
            if (model_.table_row(middle) <= *filtered_last_)
                low = middle + 1;
            else
                high = middle;
        }
        next = low;
    }
    QElapsedTimer clock;
    clock.start();
    for (; next < count; ++next) {
        const std::uint64_t row = model_.table_row(next);
        model_.summarise_row(row, *filtered_);
        filtered_last_ = row;
        if ((next & 4095) == 4095 && budget_ns >= 0 && clock.nsecsElapsed() >= budget_ns) {
            progress_ = static_cast<int>(static_cast<qint64>(next) * 100 / count);
            return false;
        }
    }
    return true;
}

QString SummaryWindow::ask_export_dialog()
{
    static const char* const kFileNames[kTables] = {"Vantrel_Paises.csv", "Vantrel_Origenes.csv", "Vantrel_Destinos.csv"};
    QFileDialog dialog(this, QStringLiteral("Exportar tabla del resumen"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({QStringLiteral("CSV (*.csv)")});
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    dialog.selectFile(QString::fromLatin1(kFileNames[tabs->currentIndex()]));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

// Written before this returns: a table holds at most a million entries (some 100 MB of text).
void SummaryWindow::export_current()
{
    const int table = tabs->currentIndex();
    const QString name = tabs->tabText(table);
    if (computing()) {
        status->setText(QStringLiteral("❌ No se exportó la tabla «%1»: aún se calcula con las filas del filtro").arg(name));
        return;
    }
    const std::optional<QString> path = ask_export_path ? ask_export_path() : std::nullopt;
    if (!path)
        return;
    inputs_->summary = summary_shown();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    vantrel::ExportTarget target;
    QString error = target.open(*path);
    std::uint64_t entries = 0;
    if (error.isEmpty()) {
        int write_error = 0;
        const bool written = tables_[table]->write_csv(
            [&](const std::string& bytes) {
                write_error = vantrel::write_all(target.fd(), bytes.data(), bytes.size());
                return write_error == 0;
            },
            &entries);
        error = written ? target.commit() : vantrel::write_error_text(write_error);
    }
    QApplication::restoreOverrideCursor();
    // One pass of arg(): a file name may itself hold "%2".
    if (!error.isEmpty()) {
        status->setText(QStringLiteral("❌ No se pudo exportar la tabla «%1» a %2: %3").arg(name, *path, error));
        return;
    }
    status->setText(QStringLiteral("Tabla «%1» exportada: %2 (%3)")
                        .arg(name, *path, counted(entries, "entrada", "entradas")));
}

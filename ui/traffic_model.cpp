#include "traffic_model.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include <QBrush>
#include <QElapsedTimer>

namespace {

using vantrel::RowStore;
using vantrel::TrafficRow;

// The six columns, in order.
enum Column { kSource, kCountry, kDestination, kProtocol, kTtl, kSystem };

// Rows a filter takes without yielding to the event loop; a slice of a larger scan lasts this long.
constexpr std::uint64_t kQuickRows = 65536;
constexpr qint64 kSliceNs = 12'000'000;

static_assert(TrafficModel::kMaxRows - 1 <= std::numeric_limits<std::uint32_t>::max(),
              "the last row's number fits the 32-bit row lists");

// The texts known from the start, so that their indexes never change: index 0 is also what a row
// without a country would show.
const char* const kKnownTexts[] = {"??", "LAN", "TCP", "UDP", "ICMP", "IP",
                                   "Windows", "Linux/Android", "macOS/iOS", "Net-Device"};
// The protocols the plot tells apart, by their place above.
constexpr std::uint16_t kTcpText = 2;
constexpr std::uint16_t kUdpText = 3;
constexpr std::uint16_t kIcmpText = 4;

// An address in dotted decimal exactly as it would be written back: four numbers 0..255 without
// leading zeros. Anything else is kept as text.
std::optional<std::uint32_t> parse_ipv4(const QString& text)
{
    const qsizetype size = text.size();
    if (size < 7 || size > 15)
        return std::nullopt;
    const QChar* chars = text.constData();
    std::uint32_t address = 0, value = 0;
    int parts = 0, digits = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = chars[i].unicode();
        if (c == u'.') {
            if (digits == 0 || parts == 3)
                return std::nullopt;
            address = address << 8 | value;
            ++parts;
            digits = 0;
            value = 0;
        } else if (c >= u'0' && c <= u'9') {
            if (digits > 0 && value == 0)
                return std::nullopt;
            value = value * 10 + (c - u'0');
            if (++digits > 3 || value > 255)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (parts != 3 || digits == 0)
        return std::nullopt;
    return address << 8 | value;
}

struct Octet {
    char text[3];
    unsigned char size;
};

const std::array<Octet, 256>& octets()
{
    static const std::array<Octet, 256> table = [] {
        std::array<Octet, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const std::string digits = std::to_string(i);
            digits.copy(t[i].text, digits.size());
            t[i].size = static_cast<unsigned char>(digits.size());
        }
        return t;
    }();
    return table;
}

// An IPv6 address exactly as it would be written back (RFC 5952, as inet_ntop writes it).
// Anything else is kept as text.
std::optional<vantrel::Ipv6AddressTable::Address> parse_ipv6(const QString& text)
{
    if (text.size() < 2 || text.size() >= INET6_ADDRSTRLEN || !text.contains(u':'))
        return std::nullopt;
    const QByteArray latin = text.toLatin1();
    vantrel::Ipv6AddressTable::Address address{};
    char written[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET6, latin.constData(), address.data()) != 1
        || !::inet_ntop(AF_INET6, address.data(), written, sizeof written) || latin != written)
        return std::nullopt;
    return address;
}

// Writes the address in RFC 5952 text into `out` (at least INET6_ADDRSTRLEN chars); returns its length.
int format_ipv6(const vantrel::Ipv6AddressTable::Address& address, char* out)
{
    if (!::inet_ntop(AF_INET6, address.data(), out, INET6_ADDRSTRLEN))
        return 0;
    return static_cast<int>(std::strlen(out));
}

// Writes the address in dotted decimal into `out` (at least 15 chars); returns its length.
int format_ipv4(std::uint32_t address, char* out)
{
    const auto& table = octets();
    int size = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const Octet& octet = table[(address >> shift) & 0xff];
        for (int i = 0; i < octet.size; ++i)
            out[size++] = octet.text[i];
        if (shift)
            out[size++] = '.';
    }
    return size;
}

QString address_text(std::uint32_t address)
{
    char text[16];
    return QString::fromLatin1(text, format_ipv4(address, text));
}

QString ipv6_address_text(const vantrel::Ipv6AddressTable::Address& address)
{
    char text[INET6_ADDRSTRLEN];
    return QString::fromLatin1(text, format_ipv6(address, text));
}

// Every cell of the TTL column shares one of these texts.
const QString& ttl_text(std::uint8_t ttl)
{
    static const auto texts = [] {
        std::array<QString, 256> t;
        for (int i = 0; i < 256; ++i)
            t[i] = QString::number(i);
        return t;
    }();
    return texts[ttl];
}

// The TTL cell of a record that carried none (PacketRecord::kNoTtl).
const QString& no_ttl_text()
{
    static const QString text = QStringLiteral("sin TTL");
    return text;
}

// The filter's table of TTL cells is indexed by the TTL and, above its 256 values, by the
// no-TTL flag: one lookup per row either way.
static_assert((vantrel::kNoTtl << 4) == 256, "the no-TTL flag shifted is the table's upper half");
unsigned ttl_cell(const TrafficRow& row)
{
    return static_cast<unsigned>(row.ttl) | static_cast<unsigned>(row.flags & vantrel::kNoTtl) << 4;
}

const QString kHeaders[TrafficModel::kColumns] = {
    QStringLiteral("ORIGEN"), QStringLiteral("GEO"), QStringLiteral("DESTINO"),
    QStringLiteral("PROTO"),  QStringLiteral("TTL"), QStringLiteral("SISTEMA")};

}  // namespace

// One run of the filter: what matches is decided once per distinct value, then each row is a few
// table lookups.
struct TrafficModel::Scan {
    QString sought;                        // lower-cased
    std::vector<std::uint8_t> text_match;  // per text of the three listed columns
    std::array<std::uint8_t, 512> ttl_match{};  // by ttl_cell: the numbers, then "sin TTL"
    std::string needle;     // sought in IPv4 addresses; empty: no such address can hold it
    std::string needle6;    // sought in IPv6 addresses; empty: none can hold it
    const vantrel::Ipv6AddressTable* ipv6 = nullptr;
    std::vector<std::uint8_t> memo6;  // per IPv6 address: 0 unknown, 1 no, 2 yes
    struct Memo {
        std::uint32_t address = 0;
        std::uint8_t state = 0;  // 0 unknown, 1 no, 2 yes
    };
    std::vector<Memo> memo;  // recent addresses and whether they hold the needle
    std::uint64_t next = 0;
    std::uint64_t end = 0;
    std::vector<std::uint32_t> rows;  // matching rows so far

    bool address_matches(std::uint32_t address)
    {
        Memo& slot = memo[(address * 2654435761u) >> 16];
        if (slot.state == 0 || slot.address != address) {
            char text[16];
            const std::string_view written(text, static_cast<std::size_t>(format_ipv4(address, text)));
            slot = {address, static_cast<std::uint8_t>(written.find(needle) == std::string_view::npos ? 1 : 2)};
        }
        return slot.state == 2;
    }

    bool ipv6_matches(std::uint32_t index)
    {
        std::uint8_t& state = memo6[index];
        if (state == 0) {
            char text[INET6_ADDRSTRLEN];
            const std::string_view written(text, static_cast<std::size_t>(format_ipv6((*ipv6)[index], text)));
            state = written.find(needle6) == std::string_view::npos ? 1 : 2;
        }
        return state == 2;
    }

    // Whether an address of a row holds what is sought; `v6`: the value is an IPv6 table index.
    bool address_holds(std::uint32_t value, bool v6)
    {
        return v6 ? !needle6.empty() && ipv6_matches(value) : !needle.empty() && address_matches(value);
    }
};

TrafficModel::TrafficModel(const QString& folder, QObject* parent) : QAbstractTableModel(parent), store_(folder)
{
    init();
}

TrafficModel::TrafficModel(vantrel::MemoryOnly memory, QObject* parent)
    : QAbstractTableModel(parent), store_(memory)
{
    init();
}

void TrafficModel::init()
{
    for (const char* text : kKnownTexts) {
        bool ok = false;
        intern(QString::fromLatin1(text), &ok);
    }
    scan_timer_.setInterval(0);
    connect(&scan_timer_, &QTimer::timeout, this, &TrafficModel::run_scan);
}

TrafficModel::~TrafficModel() = default;

int TrafficModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return static_cast<int>(listed() - first_listed_);
}

int TrafficModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

QVariant TrafficModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return text(table_row(index.row()), index.column());
    case Qt::ForegroundRole: {
        static const QVariant green = QBrush(Qt::green);
        return green;
    }
    case Qt::TextAlignmentRole:
        return int(Qt::AlignCenter);
    case Qt::ToolTipRole:
        // An address too long for its column is drawn with its middle elided: the whole text here.
        if (index.column() == kSource || index.column() == kDestination)
            return text(table_row(index.row()), index.column());
        return {};
    default:
        return {};
    }
}

bool TrafficModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || (role != Qt::EditRole && role != Qt::DisplayRole))
        return false;
    set_text(table_row(index.row()), index.column(), value.toString());
    return true;
}

// What a table cell allows by default: selected, edited in place.
Qt::ItemFlags TrafficModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled
        | Qt::ItemIsDropEnabled | Qt::ItemIsEditable;
}

QVariant TrafficModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || section < 0)
        return {};
    if (orientation == Qt::Horizontal)
        return section < kColumns ? kHeaders[section] : QVariant();
    // A hidden row keeps its number: the numbers are those of the whole table.
    if (section >= rowCount())
        return {};
    return QVariant::fromValue<qulonglong>(table_row(section) + 1);
}

std::uint16_t TrafficModel::intern(const QString& text, bool* ok)
{
    *ok = true;
    if (const auto found = text_index_.constFind(text); found != text_index_.cend())
        return *found;
    if (texts_.size() > 0xffff) {
        *ok = false;
        return 0;
    }
    const auto index = static_cast<std::uint16_t>(texts_.size());
    texts_.push_back(text);
    text_index_.insert(text, index);
    counted_.push_back(-1);
    return index;
}

void TrafficModel::set_counted(const QStringList& keys)
{
    for (std::size_t i = 0; i < texts_.size(); ++i)
        counted_[i] = static_cast<int>(keys.indexOf(texts_[i]));
    counted_keys_ = keys;
}

std::optional<std::pair<int, int>> TrafficModel::append(const PacketRecord& record)
{
    if (full())
        return std::nullopt;
    TrafficRow row;
    row.time_us = record.time_us;
    std::array<std::optional<QString>, kColumns> odd;
    bool any_odd = false;
    const auto keep_text = [&](int column, const QString& text) {
        odd[column] = text;
        any_odd = true;
    };

    if (const auto src = parse_ipv4(record.src))
        row.src = *src;
    else if (const auto index = ipv6_index(record.src))
        row.src = *index, row.flags |= vantrel::kSourceIpv6;
    else
        keep_text(kSource, record.src), row.flags |= vantrel::kSourceText;
    if (const auto dst = parse_ipv4(record.dst))
        row.dst = *dst;
    else if (const auto index = ipv6_index(record.dst))
        row.dst = *index, row.flags |= vantrel::kDestinationIpv6;
    else
        keep_text(kDestination, record.dst), row.flags |= vantrel::kDestinationText;

    int counts[2] = {-1, -1};
    const auto listed = [&](int slot, int column, const QString& text) -> std::uint16_t {
        // The worker hands the same shared string for the same value: no hashing then.
        if (last_set_[slot] && text.constData() == last_text_[slot].constData()
            && text.size() == last_text_[slot].size())
            return last_index_[slot];
        bool ok = false;
        const std::uint16_t index = intern(text, &ok);
        if (!ok) {
            keep_text(column, text);
            return 0;
        }
        last_text_[slot] = text;
        last_index_[slot] = index;
        last_set_[slot] = true;
        return index;
    };
    row.geo = listed(0, kCountry, record.geo);
    row.proto = listed(1, kProtocol, record.proto);
    row.os = listed(2, kSystem, record.os);
    // A record without a TTL is a flag, not a kept text: collected flows may all lack one.
    if (record.ttl == PacketRecord::kNoTtl)
        row.flags |= vantrel::kNoTtl;
    else if (record.ttl >= 0 && record.ttl <= 255)
        row.ttl = static_cast<std::uint8_t>(record.ttl);
    else
        keep_text(kTtl, QString::number(record.ttl));

    counts[0] = odd[kProtocol] ? static_cast<int>(counted_keys_.indexOf(record.proto)) : counted_[row.proto];
    counts[1] = odd[kSystem] ? static_cast<int>(counted_keys_.indexOf(record.os)) : counted_[row.os];

    store_.append(row);
    if (any_odd)
        edited_[store_.size() - 1] = std::move(odd);
    if (summary_enabled_) {
        try {
            summary_.add(row, protocol_of(row.proto), as_index(record.asn));
        } catch (const std::bad_alloc&) {
            // The row is in the table; the summary counted it, its new address as "otras direcciones".
        }
    }
    return std::pair{counts[0], counts[1]};
}

std::optional<std::uint32_t> TrafficModel::ipv6_index(const QString& text)
{
    // The worker hands the same shared text for the same address: no parsing then. The memo
    // holds the texts it saw, so a text it finds by its place in memory is that very text.
    Ipv6Memo& memo = ipv6_memo_[(reinterpret_cast<std::uintptr_t>(text.constData()) >> 4) % ipv6_memo_.size()];
    if (text.constData() == memo.text.constData() && text.size() == memo.text.size() && !text.isEmpty())
        return memo.index;
    const auto address = parse_ipv6(text);
    if (!address)
        return std::nullopt;
    const std::optional<std::uint32_t> index = ipv6_.intern(*address);
    if (index)
        memo = {text, *index};
    return index;
}

void TrafficModel::show_new_rows()
{
    const std::uint64_t total = store_.size();
    if (total <= shown_)
        return;
    const std::uint64_t added = total - shown_;
    const auto add = [&] {
        if (!all_shown_) {
            for (std::uint64_t row = shown_; row < total; ++row)
                visible_.push_back(static_cast<std::uint32_t>(row));
        }
        shown_ = total;
    };
    if (listed() + added - first_listed_ > static_cast<std::uint64_t>(view_limit_)) {
        // The view's rows would outgrow what it can lay out: it starts again at a later row.
        beginResetModel();
        add();
        first_listed_ = first_to_view();
        endResetModel();
        return;
    }
    const int first = rowCount();
    beginInsertRows({}, first, first + static_cast<int>(added) - 1);
    add();
    endInsertRows();
}

std::uint64_t TrafficModel::first_to_view() const
{
    const std::uint64_t size = listed();
    return size > static_cast<std::uint64_t>(view_limit_) ? size - static_cast<std::uint64_t>(view_limit_) / 2 : 0;
}

void TrafficModel::set_view_limit(int rows)
{
    beginResetModel();
    view_limit_ = std::max(rows, 2);
    first_listed_ = first_to_view();
    endResetModel();
}

QString TrafficModel::cell_text(const TrafficRow& row, int column) const
{
    switch (column) {
    case kSource:
        return row.flags & vantrel::kSourceIpv6 ? ipv6_address_text(ipv6_[row.src]) : address_text(row.src);
    case kCountry: return texts_[row.geo];
    case kDestination:
        return row.flags & vantrel::kDestinationIpv6 ? ipv6_address_text(ipv6_[row.dst]) : address_text(row.dst);
    case kProtocol: return texts_[row.proto];
    case kTtl: return row.flags & vantrel::kNoTtl ? no_ttl_text() : ttl_text(row.ttl);
    case kSystem: return texts_[row.os];
    default: return {};
    }
}

bool TrafficModel::ttl_absent(std::uint64_t row) const
{
    if (row >= store_.size() || !(store_[row].flags & vantrel::kNoTtl))
        return false;
    const auto found = edited_.find(row);
    return found == edited_.end() || !found->second[kTtl];
}

QString TrafficModel::text(std::uint64_t row, int column) const
{
    if (row >= store_.size() || column < 0 || column >= kColumns)
        return {};
    if (!edited_.empty()) {
        if (const auto found = edited_.find(row); found != edited_.end() && found->second[column])
            return *found->second[column];
    }
    return cell_text(store_[row], column);
}

void TrafficModel::set_text(std::uint64_t row, int column, const QString& text)
{
    if (row >= store_.size() || column < 0 || column >= kColumns || text == this->text(row, column))
        return;
    edited_[row][column] = text;
    const int at = view_row(row);
    if (at >= 0)
        emit dataChanged(index(at, column), index(at, column), {Qt::DisplayRole, Qt::EditRole});
}

bool TrafficModel::is_shown(std::uint64_t row) const
{
    return view_row(row) >= 0;
}

std::uint64_t TrafficModel::table_row(int view_row) const
{
    const std::uint64_t at = first_listed_ + static_cast<std::uint64_t>(view_row);
    return all_shown_ ? at : visible_[static_cast<std::size_t>(at)];
}

int TrafficModel::view_row(std::uint64_t row) const
{
    if (row >= shown_)
        return -1;
    std::uint64_t at = row;
    if (!all_shown_) {
        const auto found = std::lower_bound(visible_.begin(), visible_.end(), row);
        if (found == visible_.end() || *found != row)
            return -1;
        at = static_cast<std::uint64_t>(found - visible_.begin());
    }
    return at < first_listed_ ? -1 : static_cast<int>(at - first_listed_);
}

void TrafficModel::set_filter(const QString& text)
{
    scan_timer_.stop();
    scan_.reset();
    const QString sought = text.toLower();
    if (sought.isEmpty()) {
        if (!all_shown_) {
            beginResetModel();
            all_shown_ = true;
            std::vector<std::uint32_t>().swap(visible_);
            first_listed_ = first_to_view();
            endResetModel();
        }
        emit filtered();
        return;
    }

    auto scan = std::make_unique<Scan>();
    scan->sought = sought;
    scan->text_match.reserve(texts_.size());
    for (const QString& listed : texts_)
        scan->text_match.push_back(listed.toLower().contains(sought));
    for (int ttl = 0; ttl < 256; ++ttl)
        scan->ttl_match[ttl] = ttl_text(static_cast<std::uint8_t>(ttl)).contains(sought);
    std::fill(scan->ttl_match.begin() + 256, scan->ttl_match.end(),
              static_cast<std::uint8_t>(no_ttl_text().toLower().contains(sought)));
    const bool address_like = sought.size() <= 15 && std::all_of(sought.begin(), sought.end(), [](QChar c) {
        return c == u'.' || (c >= u'0' && c <= u'9');
    });
    if (address_like) {
        scan->needle = sought.toStdString();
        scan->memo.resize(65536);
    }
    // IPv6 text: hexadecimal digits, colons, and the dots of an IPv4-mapped address.
    const bool ipv6_like = ipv6_.size() > 0 && sought.size() < INET6_ADDRSTRLEN
        && std::all_of(sought.begin(), sought.end(), [](QChar c) {
               return c == u'.' || c == u':' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
    if (ipv6_like) {
        scan->needle6 = sought.toStdString();
        scan->ipv6 = &ipv6_;
        scan->memo6.assign(ipv6_.size(), 0);
    }
    scan->end = shown_;
    scan->rows.reserve(scan->end);
    scan_ = std::move(scan);

    if (scan_slice(*scan_, scan_->end <= kQuickRows ? -1 : kSliceNs))
        finish_scan();
    else
        scan_timer_.start();
}

void TrafficModel::run_scan()
{
    if (!scan_) {
        scan_timer_.stop();
        return;
    }
    if (scan_slice(*scan_, kSliceNs)) {
        scan_timer_.stop();
        finish_scan();
    }
}

// Scans rows until the end or until `budget_ns` has passed (negative: no limit). True when done.
bool TrafficModel::scan_slice(Scan& scan, qint64 budget_ns)
{
    QElapsedTimer clock;
    clock.start();
    const std::uint8_t* text_match = scan.text_match.data();
    const bool addresses = !scan.needle.empty() || !scan.needle6.empty();
    // Edited rows, in order, are matched on their cells' texts.
    auto edited = edited_.lower_bound(scan.next);
    std::uint64_t next_edited = edited == edited_.end() ? UINT64_MAX : edited->first;

    while (scan.next < scan.end) {
        const std::size_t block = static_cast<std::size_t>(scan.next >> RowStore::kBlockShift);
        const TrafficRow* rows = store_.block_rows(block);
        const std::uint64_t block_first = static_cast<std::uint64_t>(block) << RowStore::kBlockShift;
        const std::uint64_t block_end = std::min(scan.end, block_first + RowStore::kBlockRows);
        const std::uint64_t stop = std::min(block_end, scan.next + 16384);
        for (std::uint64_t at = scan.next; at < stop; ++at) {
            const TrafficRow& row = rows[at - block_first];
            bool match;
            if (at == next_edited) {
                match = false;
                for (int column = 0; column < kColumns && !match; ++column)
                    match = text(at, column).toLower().contains(scan.sought);
                ++edited;
                next_edited = edited == edited_.end() ? UINT64_MAX : edited->first;
            } else {
                match = (text_match[row.geo] | text_match[row.proto] | text_match[row.os]
                         | scan.ttl_match[ttl_cell(row)])
                    || (addresses
                        && (scan.address_holds(row.src, row.flags & vantrel::kSourceIpv6)
                            || scan.address_holds(row.dst, row.flags & vantrel::kDestinationIpv6)));
            }
            if (match)
                scan.rows.push_back(static_cast<std::uint32_t>(at));
        }
        scan.next = stop;
        if (stop == block_end && block_end - block_first == RowStore::kBlockRows)
            store_.release(block);
        if (budget_ns >= 0 && clock.nsecsElapsed() >= budget_ns)
            break;
    }
    return scan.next >= scan.end;
}

void TrafficModel::finish_scan()
{
    std::unique_ptr<Scan> scan = std::move(scan_);
    beginResetModel();
    if (scan->rows.size() == scan->end) {
        all_shown_ = true;
        std::vector<std::uint32_t>().swap(visible_);
    } else {
        all_shown_ = false;
        visible_ = std::move(scan->rows);
        // Rows that came in while the scan ran are shown whatever they hold.
        for (std::uint64_t row = scan->end; row < shown_; ++row)
            visible_.push_back(static_cast<std::uint32_t>(row));
    }
    first_listed_ = first_to_view();
    endResetModel();
    emit filtered();
}

const vantrel::TrafficSummary& TrafficModel::summary() const
{
    return summary_;
}

void TrafficModel::set_summary_enabled(bool enabled)
{
    summary_enabled_ = enabled;
}

std::uint32_t TrafficModel::as_index(const QString& text)
{
    if (text.isEmpty())
        return vantrel::TrafficSummary::kNoAs;
    // The memo holds the texts it saw, so a text it finds by its place in memory is that very text.
    const std::uint64_t place = reinterpret_cast<std::uintptr_t>(text.constData());
    AsMemo& memo = as_memo_[(place * 0x9e3779b97f4a7c15ull) >> 56];
    if (text.constData() == memo.text.constData() && text.size() == memo.text.size())
        return memo.index;
    const std::uint32_t index = summary_.intern_as(text);
    memo = {text, index};
    return index;
}

vantrel::TrafficSummary::Protocol TrafficModel::protocol_of(std::uint16_t index)
{
    switch (index) {
    case kTcpText: return vantrel::TrafficSummary::tcp;
    case kUdpText: return vantrel::TrafficSummary::udp;
    case kIcmpText: return vantrel::TrafficSummary::icmp;
    default: return vantrel::TrafficSummary::other;
    }
}

void TrafficModel::summarise_row(std::uint64_t row, vantrel::TrafficSummary& into) const
{
    if (row >= store_.size())
        return;
    const TrafficRow& numbers = store_[row];
    into.add(numbers, protocol_of(numbers.proto), summary_.as_of(vantrel::TrafficSummary::source_key(numbers)));
}

QString TrafficModel::source_as(std::uint64_t row) const
{
    if (row >= store_.size())
        return {};
    const TrafficRow& numbers = store_[row];
    // A source kept as text has no number the summary knows.
    if (numbers.flags & vantrel::kSourceText)
        return {};
    return summary_.as_text(summary_.as_of(vantrel::TrafficSummary::source_key(numbers)));
}

const QString& TrafficModel::text_at(std::uint16_t index) const
{
    static const QString none;
    return index < texts_.size() ? texts_[index] : none;
}

QString TrafficModel::key_text(vantrel::TrafficSummary::AddressKey key) const
{
    if (key > (vantrel::TrafficSummary::kIpv6Key | 0xffff'ffffu))
        return {};
    const auto value = static_cast<std::uint32_t>(key);
    if (!(key & vantrel::TrafficSummary::kIpv6Key))
        return address_text(value);
    return value < ipv6_.size() ? ipv6_address_text(ipv6_[value]) : QString();
}

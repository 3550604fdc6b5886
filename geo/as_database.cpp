#include "as_database.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "listen_socket.h"

namespace vantrel::geo {

namespace {

// Larger than any AS file: a file beyond these is not one (or unpacks to far more than one).
constexpr off_t kMaxFileBytes = off_t{1} << 30;
constexpr std::uint64_t kMaxTextBytes = std::uint64_t{1} << 30;
constexpr std::size_t kMaxRanges = std::size_t{4} << 20;
// A line of the package is under 250 bytes; a much longer one is no range.
constexpr std::size_t kMaxLineBytes = 4096;

std::string os_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// zlib's message, without the "<fd:N>: " it puts before it for a file opened by descriptor.
std::string gz_message(gzFile file)
{
    int status = Z_OK;
    std::string message = gzerror(file, &status);
    if (status == Z_ERRNO)
        return std::strerror(errno);
    if (message.rfind("<fd:", 0) == 0 && message.find(": ") != std::string::npos)
        message.erase(0, message.find(": ") + 2);
    return message;
}

// Formatting characters (Unicode general category Cf): invisible, and some of them reorder the
// text around them (bidirectional controls), so a name loses them.
bool is_format_character(char32_t c)
{
    static constexpr std::pair<char32_t, char32_t> kFormat[] = {
        {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
        {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},
        {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
        {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
        {0xe0020, 0xe007f},
    };
    for (const auto& [first, last] : kFormat) {
        if (c >= first && c <= last)
            return true;
    }
    return false;
}

// Control characters (C0, DEL, C1) and the line and paragraph separators break a line: a name
// keeps a space in their place.
bool is_breaking_character(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

// The next character of `text` from `at`, moving `at` past it; U+FFFD for a byte that does not
// start a well-formed UTF-8 sequence (overlong forms, surrogates and values past U+10FFFF are not).
char32_t next_character(std::string_view text, std::size_t& at)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        c = lead & 0x1f;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        c = lead & 0x0f;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        c = lead & 0x07;
        least = 0x10000;
    }
    if (length == 0 || at + length > text.size()) {
        ++at;
        return 0xfffd;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char continuation = byte(at + i);
        if ((continuation & 0xc0) != 0x80) {
            ++at;
            return 0xfffd;
        }
        c = c << 6 | (continuation & 0x3f);
    }
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        ++at;
        return 0xfffd;
    }
    at += length;
    return c;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// The usual name, taken as it is: printable ASCII, one space between words, not too long.
bool is_plain(std::string_view name)
{
    if (name.empty() || name.size() > kMaxAsNameBytes || name.front() == ' ' || name.back() == ' ')
        return false;
    char previous = 0;
    for (const char* at = name.data(); at < name.data() + name.size(); ++at) {
        const char c = *at;
        if (c < 0x20 || c > 0x7e || (c == ' ' && previous == ' '))
            return false;
        previous = c;
    }
    return true;
}

// The name as it may be shown: see AsDatabase. Appended to `out`.
void append_clean_name(std::string& out, std::string_view name)
{
    if (is_plain(name)) {
        out.append(name);
        return;
    }
    const std::size_t start = out.size();
    bool space_pending = false;
    for (std::size_t at = 0; at < name.size();) {
        const auto byte = static_cast<unsigned char>(name[at]);
        char32_t c = byte;
        if (byte < 0x80) {
            ++at;  // nearly every name is ASCII
        } else {
            c = next_character(name, at);
            if (is_format_character(c))
                continue;
        }
        if (c == ' ' || is_breaking_character(c)) {
            space_pending = out.size() > start;
            continue;
        }
        const std::size_t before = out.size();
        if (space_pending)
            out += ' ';
        append_utf8(out, c);
        if (out.size() - start > kMaxAsNameBytes) {
            out.resize(before);
            break;
        }
        space_pending = false;
    }
}

// One CSV record (RFC 4180: a field may be quoted, and "" in it stands for one quote) of exactly
// as many fields as `fields` holds; false for anything else. The fields point into `line`, or
// into `unquoted` for a field that held "".
template <std::size_t N>
bool split_record(std::string_view line, std::array<std::string_view, N>& fields, std::array<std::string, N>& unquoted)
{
    const char* at = line.data();
    const char* const end = line.data() + line.size();
    for (std::size_t count = 0;;) {
        if (count == N)
            return false;
        const std::size_t index = count++;
        if (at < end && *at == '"') {
            const char* const begin = ++at;
            bool doubled = false;
            for (;;) {
                const auto* quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
                if (!quote)
                    return false;
                at = quote + 1;
                if (at == end || *at != '"')
                    break;
                doubled = true;
                ++at;
            }
            fields[index] = std::string_view(begin, static_cast<std::size_t>(at - 1 - begin));
            if (doubled) {
                std::string& text = unquoted[index];
                text.clear();
                for (const char* c = begin; c < at - 1; ++c) {
                    text += *c;
                    if (*c == '"')
                        ++c;  // the second of a pair
                }
                fields[index] = text;
            }
        } else {
            const auto* comma = static_cast<const char*>(std::memchr(at, ',', static_cast<std::size_t>(end - at)));
            const char* const stop = comma ? comma : end;
            if (std::memchr(at, '"', static_cast<std::size_t>(stop - at)))
                return false;
            fields[index] = std::string_view(at, static_cast<std::size_t>(stop - at));
            at = stop;
        }
        if (at == end)
            return count == N;
        if (*at != ',')
            return false;
        ++at;
    }
}

// An address in the text inet_pton reads (an IPv4 address in dotted decimal, an IPv6 address in
// any of its forms) into `address` (network byte order); false for anything else.
bool parse_address(std::string_view text, int family, void* address)
{
    char terminated[64];
    if (text.size() >= sizeof terminated || std::memchr(text.data(), '\0', text.size()))
        return false;
    std::memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = '\0';
    return ::inet_pton(family, terminated, address) == 1;
}

// 1 to 4294967295 in decimal without leading zeros, or 0 alone.
std::optional<std::uint32_t> parse_as_number(std::string_view text)
{
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number > 0xffffffffu)
        return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

std::uint32_t next(std::uint32_t address)
{
    return address + 1;
}

Ipv6Address next(Ipv6Address address)
{
    for (std::size_t i = address.size(); i-- > 0;) {
        if (++address[i] != 0)
            break;
    }
    return address;
}

std::string format(std::uint32_t address)
{
    return format_dotted_ipv4(address);
}

std::string format(const Ipv6Address& address)
{
    return format_ipv6(address);
}

// Puts the ranges in order of their first address (ranges starting together: in file order) and
// resolves overlaps: the range before keeps the shared addresses, the later one what is left.
template <class Address>
void settle(std::vector<AsDatabase::Range<Address>>& ranges, bool in_order, AsDatabase::Notes& notes)
{
    if (!in_order) {
        std::stable_sort(ranges.begin(), ranges.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        AsDatabase::Range<Address> range = ranges[i];
        if (kept > 0 && !(ranges[kept - 1].last < range.first)) {
            if (notes.overlapping++ == 0)
                notes.first_overlapping = format(range.first) + "-" + format(range.last);
            const Address covered = ranges[kept - 1].last;
            if (!(covered < range.last))
                continue;
            range.first = next(covered);
        }
        ranges[kept++] = range;
    }
    ranges.resize(kept);
}

template <class Address>
std::optional<std::uint32_t> find_entry(const std::vector<AsDatabase::Range<Address>>& ranges, const Address& address)
{
    auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                  [](const Address& a, const AsDatabase::Range<Address>& r) { return a < r.first; });
    if (after == ranges.begin())
        return std::nullopt;
    --after;
    if (after->last < address)
        return std::nullopt;
    return after->entry;
}

struct GzClose {
    void operator()(gzFile file) const noexcept { gzclose(file); }
};
using GzHandle = std::unique_ptr<gzFile_s, GzClose>;

// The entry last made for each AS number: a file names most systems on many lines, each time
// with the same name, which then needs neither cleaning nor a text of its own again.
class NumberIndex {
public:
    // The entry last noted for `number`; 0: none.
    std::uint32_t find(std::uint32_t number) const
    {
        if (slots_.empty())
            return 0;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = spread(number) & mask;; slot = (slot + 1) & mask) {
            if (slots_[slot].entry_plus_one == 0 || slots_[slot].number == number)
                return slots_[slot].entry_plus_one;
        }
    }

    void note(std::uint32_t number, std::uint32_t entry)
    {
        if (4 * (used_ + 1) > 3 * slots_.size())
            grow();
        Slot& slot = slot_for(slots_, number);
        used_ += slot.entry_plus_one == 0;
        slot = {number, entry + 1};
    }

    void release() { std::vector<Slot>().swap(slots_); }

private:
    struct Slot {
        std::uint32_t number;
        std::uint32_t entry_plus_one;  // 0: free
    };

    static std::size_t spread(std::uint32_t number) { return std::size_t{number} * 0x9e3779b97f4a7c15u >> 20; }

    static Slot& slot_for(std::vector<Slot>& slots, std::uint32_t number)
    {
        const std::size_t mask = slots.size() - 1;
        std::size_t slot = spread(number) & mask;
        while (slots[slot].entry_plus_one != 0 && slots[slot].number != number)
            slot = (slot + 1) & mask;
        return slots[slot];
    }

    void grow()
    {
        std::vector<Slot> slots(std::max<std::size_t>(1024, slots_.size() * 2), Slot{0, 0});
        for (const Slot& old : slots_) {
            if (old.entry_plus_one != 0)
                slot_for(slots, old.number) = old;
        }
        slots_.swap(slots);
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Ranges as they are read, in pieces of a fixed size: one array grown a range at a time would for
// a moment take twice as much, and read twice to be counted first, a file would be unpacked twice.
template <class Address>
class RangePieces {
public:
    using Range = AsDatabase::Range<Address>;

    void push(const Range& range)
    {
        if (pieces_.empty() || pieces_.back().size() == kPiece) {
            pieces_.emplace_back();
            pieces_.back().reserve(kPiece);
        }
        pieces_.back().push_back(range);
        ++size_;
    }
    std::size_t size() const { return size_; }

    // All of them in one array, each piece let go once it is copied.
    std::vector<Range> join()
    {
        std::vector<Range> all;
        all.reserve(size_);
        for (std::vector<Range>& piece : pieces_) {
            all.insert(all.end(), piece.begin(), piece.end());
            std::vector<Range>().swap(piece);
        }
        pieces_.clear();
        size_ = 0;
        return all;
    }

private:
    static constexpr std::size_t kPiece = 32 * 1024;
    std::vector<std::vector<Range>> pieces_;
    std::size_t size_ = 0;
};

// Reads ranges in CSV (plain or gzip) from `file`, which it takes over.
class CsvReader {
public:
    std::vector<AsDatabase::Range<std::uint32_t>> ranges4;
    std::vector<AsDatabase::Range<Ipv6Address>> ranges6;
    AsDatabase::Texts texts;

    bool read(UniqueFd file, const std::string& path, AsDatabase::Notes& notes, std::string& error)
    {
        const GzHandle gz(gzdopen(file.get(), "rb"));
        if (!gz) {
            error = path + ": out of memory";
            return false;
        }
        file.release();
        gzbuffer(gz.get(), 128 * 1024);

        std::string line;
        line.reserve(kMaxLineBytes);
        bool too_long = false;
        std::uint64_t total = 0;
        std::size_t number = 0;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const int n = gzread(gz.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
            if (n < 0) {
                error = path + ": " + gz_message(gz.get());
                return false;
            }
            if (n == 0)
                break;
            if ((total += static_cast<std::uint64_t>(n)) > kMaxTextBytes) {
                error = path + ": more than 1 GiB of text";
                return false;
            }
            const char* at = buffer.data();
            const char* const end = buffer.data() + n;
            while (at < end) {
                const auto* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
                const char* const stop = newline ? newline : end;
                // A line that lies whole in the buffer is read where it is.
                const bool in_place = line.empty() && newline;
                if (!in_place) {
                    if (!too_long && line.size() + static_cast<std::size_t>(stop - at) <= kMaxLineBytes)
                        line.append(at, stop);
                    else
                        too_long = true;
                }
                if (!newline)
                    break;
                ++number;
                if (in_place && static_cast<std::size_t>(stop - at) > kMaxLineBytes)
                    too_long = true;
                if (too_long) {
                    skip(notes, number, "longer than 4096 bytes");
                } else if (!take(in_place ? std::string_view(at, static_cast<std::size_t>(stop - at)) : std::string_view(line),
                                 number, notes)) {
                    error = path + ": more than " + std::to_string(kMaxRanges) + " ranges";
                    return false;
                }
                at = newline + 1;
                line.clear();
                too_long = false;
            }
        }
        // gzread ends a damaged or cut-short gzip stream as if it were complete: the state says.
        int status = Z_OK;
        gzerror(gz.get(), &status);
        if (status != Z_OK) {
            error = path + ": " + gz_message(gz.get());
            return false;
        }
        notes.kind = gzdirect(gz.get()) ? "CSV" : "gzip CSV";
        if (!line.empty() || too_long)
            skip(notes, number + 1, "the last line has no line break: the file may be cut short");

        numbers_.release();
        notes.ranges4 = pieces4_.size();
        notes.ranges6 = pieces6_.size();
        if (notes.ranges4 == 0 && notes.ranges6 == 0) {
            error = path + ": no line of the form first address,last address,AS number,name";
            if (notes.skipped_lines > 0)
                error += " (line " + std::to_string(notes.first_skipped_line) + ": " + notes.first_skipped_reason + ")";
            return false;
        }
        ranges4 = pieces4_.join();
        settle(ranges4, in_order4_, notes);
        ranges6 = pieces6_.join();
        settle(ranges6, in_order6_, notes);
        return true;
    }

private:
    static void skip(AsDatabase::Notes& notes, std::size_t line, const char* reason)
    {
        if (notes.skipped_lines++ == 0) {
            notes.first_skipped_line = line;
            notes.first_skipped_reason = reason;
        }
    }

    // False only when the ranges are too many.
    bool take(std::string_view line, std::size_t number, AsDatabase::Notes& notes)
    {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            return true;
        if (!split_record(line, fields_, unquoted_)) {
            skip(notes, number, "not four comma-separated fields");
            return true;
        }
        const std::optional<std::uint32_t> as_number = parse_as_number(fields_[2]);
        if (!as_number) {
            skip(notes, number, "the AS number is not a number from 0 to 4294967295");
            return true;
        }
        std::uint32_t first4 = 0;
        std::uint32_t last4 = 0;
        Ipv6Address first6{};
        Ipv6Address last6{};
        const bool ipv4 = parse_address(fields_[0], AF_INET, &first4) && parse_address(fields_[1], AF_INET, &last4);
        if (!ipv4 && !(parse_address(fields_[0], AF_INET6, first6.data()) && parse_address(fields_[1], AF_INET6, last6.data()))) {
            skip(notes, number, "the first or last address is not an IPv4 or IPv6 address of the same family");
            return true;
        }
        first4 = ntohl(first4);
        last4 = ntohl(last4);
        if (ipv4 ? last4 < first4 : last6 < first6) {
            skip(notes, number, "the last address comes before the first");
            return true;
        }
        if (*as_number == 0)
            return true;  // addresses of no AS: nothing to answer
        if (pieces4_.size() + pieces6_.size() >= kMaxRanges)
            return false;
        const std::uint32_t entry = entry_of(*as_number, fields_[3]);
        // Overlaps are settled once all are read; only ranges out of order need sorting.
        if (ipv4) {
            in_order4_ = in_order4_ && !(first4 < previous_first4_);
            previous_first4_ = first4;
            pieces4_.push({first4, last4, entry});
        } else {
            in_order6_ = in_order6_ && !(first6 < previous_first6_);
            previous_first6_ = first6;
            pieces6_.push({first6, last6, entry});
        }
        return true;
    }

    // A system's text is made only when its number comes with another name than the last time
    // (a name equal to the one kept needs no cleaning: a clean name cleans to itself).
    std::uint32_t entry_of(std::uint32_t as_number, std::string_view name)
    {
        if (const std::uint32_t known = numbers_.find(as_number)) {
            const std::string_view text = texts.view(known - 1);
            // "AS<number>", then " <name>" unless the name is empty.
            const std::size_t bare = text.find(' ');
            const std::string_view kept = bare == std::string_view::npos ? std::string_view() : text.substr(bare + 1);
            if (kept == name)
                return known - 1;
        }
        AsDatabase::write_text(text_, as_number, name);
        const std::uint32_t entry = texts.add(text_);
        numbers_.note(as_number, entry);
        return entry;
    }

    RangePieces<std::uint32_t> pieces4_;
    RangePieces<Ipv6Address> pieces6_;
    std::array<std::string_view, 4> fields_;
    std::array<std::string, 4> unquoted_;
    NumberIndex numbers_;
    std::string text_;
    std::uint32_t previous_first4_ = 0;
    Ipv6Address previous_first6_{};
    bool in_order4_ = true;
    bool in_order6_ = true;
};

const char* const kNumberPath[] = {"autonomous_system_number", nullptr};
const char* const kOrganizationPath[] = {"autonomous_system_organization", nullptr};

// The AS number a MaxMind DB record holds, whatever unsigned type it was written with.
std::optional<std::uint32_t> record_as_number(MMDB_entry_s& entry)
{
    MMDB_entry_data_s data{};
    if (MMDB_aget_value(&entry, &data, kNumberPath) != MMDB_SUCCESS || !data.has_data)
        return std::nullopt;
    switch (data.type) {
    case MMDB_DATA_TYPE_UINT16: return data.uint16;
    case MMDB_DATA_TYPE_UINT32: return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
        if (data.uint64 <= 0xffffffffu)
            return static_cast<std::uint32_t>(data.uint64);
        return std::nullopt;
    case MMDB_DATA_TYPE_INT32:
        if (data.int32 >= 0)
            return static_cast<std::uint32_t>(data.int32);
        return std::nullopt;
    default: return std::nullopt;
    }
}

// MaxMind DB files end with their metadata, after this marker (in the last 128 KiB).
bool looks_like_mmdb(int fd, off_t size)
{
    static constexpr char kMarker[] = "\xab\xcd\xefMaxMind.com";
    const off_t tail = std::min<off_t>(size, 128 * 1024);
    std::string bytes(static_cast<std::size_t>(tail), '\0');
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), size - tail);
    return n == static_cast<ssize_t>(bytes.size())
        && bytes.find(std::string_view(kMarker, sizeof kMarker - 1)) != std::string::npos;
}

}  // namespace

std::string AsDatabase::text(std::uint32_t number, std::string_view name)
{
    std::string out;
    write_text(out, number, name);
    return out;
}

void AsDatabase::write_text(std::string& out, std::uint32_t number, std::string_view name)
{
    char digits[10];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
    out.assign("AS");
    out.append(digits, end);
    const std::size_t bare = out.size();
    out += ' ';
    append_clean_name(out, name);
    if (out.size() == bare + 1)
        out.resize(bare);
}

std::optional<AsDatabase> AsDatabase::open(const std::string& path, std::string& error, Notes* notes_out)
{
    Notes notes;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0) {
        error = os_error(path);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxFileBytes) {
        error = path + ": not a regular file of at most 1 GiB";
        return std::nullopt;
    }
    unsigned char magic[2] = {};
    const bool gzip = ::pread(file.get(), magic, sizeof magic, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;

    AsDatabase db;
    if (!gzip && looks_like_mmdb(file.get(), info.st_size)) {
        std::size_t with_number = 0;
        db.mmdb_ = open_checked_mmdb(path, error, [&with_number](MMDB_entry_s& entry) {
            if (record_as_number(entry))
                ++with_number;
        });
        if (!db.mmdb_)
            return std::nullopt;
        if (with_number == 0) {
            error = path + ": a MaxMind DB without autonomous_system_number in its records, not an AS database";
            return std::nullopt;
        }
        notes.kind = "MaxMind DB";
    } else {
        CsvReader reader;
        if (!reader.read(std::move(file), path, notes, error))
            return std::nullopt;
        db.ranges4_ = std::move(reader.ranges4);
        db.ranges6_ = std::move(reader.ranges6);
        db.texts_ = std::move(reader.texts);
    }
    if (notes_out)
        *notes_out = std::move(notes);
    return db;
}

static_assert(2 + 10 + 1 + kMaxAsNameBytes <= 255, "an answer text's length fits in its byte");

std::uint32_t AsDatabase::Texts::add(std::string_view text)
{
    const std::size_t used = starts.empty() ? kBlockBytes : (starts.back() & (kBlockBytes - 1)) + lengths.back();
    std::uint32_t start = 0;
    if (used + text.size() > kBlockBytes) {
        blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
        start = static_cast<std::uint32_t>((blocks.size() - 1) * kBlockBytes);
    } else {
        start = static_cast<std::uint32_t>((blocks.size() - 1) * kBlockBytes + used);
    }
    std::memcpy(blocks.back().get() + (start & (kBlockBytes - 1)), text.data(), text.size());
    starts.push_back(start);
    lengths.push_back(static_cast<std::uint8_t>(text.size()));
    return static_cast<std::uint32_t>(starts.size() - 1);
}

std::string_view AsDatabase::Texts::view(std::uint32_t entry) const
{
    const std::uint32_t start = starts[entry];
    return std::string_view(blocks[start / kBlockBytes].get() + (start & (kBlockBytes - 1)), lengths[entry]);
}

std::optional<std::string> AsDatabase::entry_text(std::uint32_t entry) const
{
    return std::string(texts_.view(entry));
}

std::optional<std::string> AsDatabase::as(std::uint32_t address) const
{
    if (mmdb_) {
        sockaddr_in socket_address{};
        socket_address.sin_family = AF_INET;
        socket_address.sin_addr.s_addr = htonl(address);
        return mmdb_as(&socket_address, false);
    }
    const std::optional<std::uint32_t> entry = find_entry(ranges4_, address);
    return entry ? entry_text(*entry) : std::nullopt;
}

std::optional<std::string> AsDatabase::as(const Ipv6Address& address) const
{
    if (mmdb_) {
        sockaddr_in6 socket_address{};
        socket_address.sin6_family = AF_INET6;
        std::memcpy(&socket_address.sin6_addr, address.data(), address.size());
        return mmdb_as(&socket_address, true);
    }
    const std::optional<std::uint32_t> entry = find_entry(ranges6_, address);
    return entry ? entry_text(*entry) : std::nullopt;
}

std::optional<std::string> AsDatabase::mmdb_as(const void* socket_address, bool ipv6) const
{
    constexpr std::uint16_t kIpv6Tree = 6;
    if (ipv6 && mmdb_->metadata.ip_version != kIpv6Tree)
        return std::nullopt;
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result =
        MMDB_lookup_sockaddr(mmdb_.get(), static_cast<const sockaddr*>(socket_address), &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS || !result.found_entry)
        return std::nullopt;
    const std::optional<std::uint32_t> number = record_as_number(result.entry);
    if (!number || *number == 0)
        return std::nullopt;
    MMDB_entry_data_s data{};
    std::string_view name;
    if (MMDB_aget_value(&result.entry, &data, kOrganizationPath) == MMDB_SUCCESS && data.has_data
        && data.type == MMDB_DATA_TYPE_UTF8_STRING)
        name = std::string_view(data.utf8_string, data.data_size);
    return text(*number, name);
}

}  // namespace vantrel::geo

/*
 * Keeps the simulated register's data as files in one directory and turns them into download,
 * report and status records. open() fixes the directory and seeds the missing files, so it has to
 * succeed before the other members are used. Reads go to disk on each call with nothing cached, so
 * a file edited by hand shows in the next download. Table uploads and mode changes read the stored
 * file, merge into it and replace it whole through writeFile(); the command log is appended to
 * instead. The second half builds the contents of the default register.
 */
#include "sim/state.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/charset.h"

namespace tavcom::sim {
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives the same empty string as an empty file; callers that must
// tell them apart pass ok.
std::string ReadAll(const std::string& path, bool* ok = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (ok) *ok = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final line without a line feed is still returned, while a trailing line feed adds no empty
// line: "a\r\n\r\nb" gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& bytes) {
    std::vector<std::string> out;
    std::string line;
    for (char c : bytes) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

std::string JoinCrLf(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

bool IsTextBlockTable(int t) { return t == 0xD2 || t == 0xDD; }
// Meaningful only for tables that IsTextBlockTable() accepts: any number other than 0xDD gets 30.
int TextBlockLine(int t) { return t == 0xDD ? 35 : 30; }

}  // namespace

// Seeding, reading and committing all take the name from here; building it elsewhere could leave a
// table written under one name and looked up under another.
std::string RegisterState::TableFileName(int table) { return Hex2(static_cast<unsigned>(table)) + ".txt"; }

std::string RegisterState::path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

bool RegisterState::open(const std::string& dir, std::string* error) {
    std::error_code ec;
    // The result is not checked here, because the is_directory() test below decides: a directory
    // that already exists is fine, a plain file of that name is not.
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) {
        if (error) *error = dir + ": not a directory";
        return false;
    }
    // Must be set before the loop, since path() and writeFile() build on it.
    dir_ = dir;
    for (const auto& [name, bytes] : DefaultRegisterFiles()) {
        // Existing files are kept, so uploads survive a restart with the same directory; a deleted
        // file comes back with its default contents.
        if (fs::exists(path(name), ec)) continue;
        if (!writeFile(name, bytes)) {
            if (error) *error = path(name) + ": cannot be written";
            return false;
        }
    }
    return true;
}

// Blank lines and lines starting with '#' are dropped, so an empty row of a text block has to be
// stored as spaces, or the rows after it would move up. A missing file gives an empty list.
std::vector<std::string> RegisterState::readLines(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& l : SplitLines(ReadAll(path(name))))
        if (!l.empty() && l[0] != '#') out.push_back(l);
    return out;
}

// Writes a neighbouring ".new" file and renames it over the target, so a failed write leaves the
// old contents in place. The inner block closes the stream before the rename.
bool RegisterState::writeFile(const std::string& name, const std::string& bytes) const {
    std::string tmp = path(name) + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << bytes;
        // Buffered data may meet a write error only now; without this test an incomplete file
        // could replace a good one.
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path(name), ec);
    return !ec;
}

std::optional<Table> RegisterState::table(int number) const {
    bool ok = false;
    std::string bytes = ReadAll(path(TableFileName(number)), &ok);
    if (!ok) return std::nullopt;
    auto t = ParseTableFile(bytes);
    // The number comes from the file asked for, whatever the parser left there.
    if (t) t->number = number;
    return t;
}

// Tables with a layout are parsed and get a header record; the others are sent as stored lines. An
// unknown number or a missing file gives no records.
std::vector<std::string> RegisterState::downloadRecords(int number) const {
    if (IsLayoutTable(number)) {
        auto t = table(number);
        return t ? LayoutRecords(*t) : std::vector<std::string>{};
    }
    // The clock is generated on request and has no stored file, so it is handled before the
    // branches that read one.
    if (number == 0xD0) return ClockRecords();
    if (!IsSpecialTable(number)) return {};
    if (IsTextBlockTable(number)) {
        std::vector<std::string> lines = readLines(TableFileName(number));
        // Cuts or pads to the exact row width: the records carry character positions, so the third
        // row of 0xD2 starts at index 60 only if the two before it hold 30 characters each.
        for (auto& l : lines) l.resize(static_cast<size_t>(TextBlockLine(number)), ' ');
        return TextBlockRecords(lines);
    }
    return PayloadRecords(readLines(TableFileName(number)));
}

// Unlike table(), this sets no number after parsing, so the header carries the one
// ParseTableFile() supplies.
std::vector<std::string> RegisterState::report50Records() const {
    auto t = ParseTableFile(ReadAll(path("report50.txt")));
    return t ? LayoutRecords(*t) : std::vector<std::string>{};
}

std::vector<std::string> RegisterState::report80Records() const { return PayloadRecords(readLines("report80.txt")); }

// Gives headers without rows, in ascending table number; a layout table whose file is missing or
// does not parse is skipped.
std::vector<std::string> RegisterState::headerListRecords() const {
    std::vector<std::string> out;
    for (int t = 0; t < 256; ++t)
        if (IsLayoutTable(t))
            if (auto tab = table(t)) out.push_back(LayoutHeader(*tab));
    return out;
}

std::vector<std::string> RegisterState::statusRecords() const {
    std::vector<std::string> out;
    for (auto l : readLines("status.txt")) {
        // Short lines are filled on the right, so "01" becomes "01000000"; longer ones go out
        // uncut.
        if (l.size() < 8) l.resize(8, '0');
        out.push_back(l);
    }
    return out;
}

// The upload must have taken its header first: until then its table number is 0 and the result
// would go to that table's file.
bool RegisterState::commitUpload(const UploadSession& up, bool remove) {
    if (up.textBlock()) {
        // A text block replaces the stored one whole, and remove plays no part. Rows come padded
        // with spaces, so readLines() does not drop an empty one.
        return writeFile(TableFileName(0xD2), JoinCrLf(BlockLines(up.block(), 30, 6)));
    }
    // With no stored table, ApplyUpload() gets nullopt and takes the layout that was sent.
    Table t = ApplyUpload(table(up.table()), up, remove);
    return writeFile(TableFileName(up.table()), FormatTableFile(t));
}

// Keeps the mode in two places: whole in mode.txt, and as the first two characters of the first
// status record, so "02" turns "00000000" into "02000000". The pair needs at least two characters,
// as a shorter one would shift the rest of the record. If the second write fails, mode.txt has
// already changed.
bool RegisterState::setMode(const std::string& pair) {
    std::vector<std::string> status = readLines("status.txt");
    if (status.empty()) status.push_back("00000000");
    if (status[0].size() < 2) status[0].resize(2, '0');
    status[0].replace(0, 2, pair.substr(0, 2));
    return writeFile("mode.txt", pair + "\r\n") && writeFile("status.txt", JoinCrLf(status));
}

bool RegisterState::storeText(const std::string& subField, const std::vector<std::string>& lines) {
    return writeFile("text" + subField + ".txt", JoinCrLf(lines));
}

// Appends rather than going through writeFile(), so earlier commands stay. A failed open also ends
// in false, because the stream keeps its error state through the flush.
bool RegisterState::logCommand(const std::string& packet) {
    std::ofstream out(path("commands.txt"), std::ios::binary | std::ios::app);
    out << packet << "\r\n";
    return static_cast<bool>(out.flush());
}

// ---------------------------------------------------------------------------
// The built-in register: a small Turkish grocery.

namespace {

// Cuts a longer string as well as filling a shorter one.
std::string Pad(std::string s, size_t n, char fill = ' ') {
    s.resize(n, fill);
    return s;
}

// Converts before padding, because n counts code page bytes: "ÇAY" is four bytes in UTF-8 but
// three in code page 857, and padding first would leave the field one short.
std::string Text(const char* utf8, size_t n) { return Pad(Utf8ToCp857(utf8), n); }

// Fills with zeros on the left but never cuts: Num(500, 8) is "00000500", while a value with too
// many digits makes the field longer than its layout says.
std::string Num(unsigned v, int digits) {
    std::string s = std::to_string(v);
    if (s.size() < static_cast<size_t>(digits)) s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
    return s;
}

Table MakeTable(int number, std::vector<FieldSpec> fields) {
    Table t;
    t.number = number;
    t.fields = std::move(fields);
    return t;
}

std::string ItemsTable() {
    struct Item { const char* name; unsigned dept; unsigned price; };
    const Item items[] = {
        {"ÇAY", 2, 500},        {"ŞEKER", 1, 3250},   {"SÜT", 2, 1875},
        {"EKMEK", 7, 750},      {"PEYNİR", 3, 9500},  {"ZEYTİN", 3, 6490},
        {"YOĞURT", 1, 2725},    {"KAHVE", 2, 12000},  {"SU", 2, 350},
        {"AYRAN", 2, 900},      {"SİMİT", 7, 600},    {"ÇİKOLATA", 1, 2240},
        {"DETERJAN", 4, 15990}, {"GÜNLÜK GAZETE", 6, 1000},
    };
    // Field numbers may have gaps (there is no 3 here), and row values follow the order of this
    // list, not the numbers. The code is 8 fixed digits plus 4 counted ones, "869000000001" first,
    // which fills field 1's 12 characters.
    Table t = MakeTable(0x01, {{1, 12}, {2, 2}, {4, 8}, {5, 20}});
    unsigned code = 1;
    for (const auto& it : items)
        t.rows.push_back({"86900000" + Num(code++, 4), Num(it.dept, 2), Num(it.price, 8), Text(it.name, 20)});
    return FormatTableFile(t);
}

std::string DepartmentsTable() {
    const char* names[] = {"GIDA", "İÇECEK", "ŞARKÜTERİ", "TEMİZLİK", "SİGARA", "GAZETE", "FIRIN", "ÇEŞİTLİ"};
    // Runs parallel to names; the loop's 8 has to match both arrays. The row numbers 1 to 8 are
    // what the items' dept values refer to.
    const unsigned vat[] = {2, 3, 2, 4, 4, 1, 2, 4};
    Table t = MakeTable(0x11, {{1, 2}, {2, 2}, {4, 8}, {5, 12}, {7, 2}});
    for (unsigned i = 0; i < 8; ++i)
        t.rows.push_back({Num(i + 1, 2), Num(vat[i], 2), Num(100000, 8), Text(names[i], 12), "00"});
    return FormatTableFile(t);
}

// Fills a table with made-up rows: field 1 is the row number, other numeric fields are 11 times
// it, so row 2 holds 2 and 22. Up to 9 rows fit two-digit fields; row 10 would give 110, which
// Num() does not cut.
std::string HexRowsTable(int number, std::vector<FieldSpec> fields, unsigned rows) {
    Table t = MakeTable(number, fields);
    for (unsigned r = 1; r <= rows; ++r) {
        std::vector<std::string> row;
        for (const auto& f : fields) {
            if (IsTextField(number, f.number)) {
                row.push_back(Pad("KAYIT " + std::to_string(r), static_cast<size_t>(f.length)));
            } else {
                row.push_back(Num(r * (f.number == 1 ? 1u : 11u), f.length));
            }
        }
        t.rows.push_back(std::move(row));
    }
    return FormatTableFile(t);
}

// Makes one row per name: field 1 counts from 1, textField takes the name and the remaining fields
// are zeros. Row 2 of table 0x21 is "02", "0000" and "AYŞE" padded to 12.
std::string NamedTable(int number, std::vector<FieldSpec> fields, const std::vector<const char*>& names,
                       int textField) {
    Table t = MakeTable(number, fields);
    unsigned r = 1;
    for (const char* n : names) {
        std::vector<std::string> row;
        for (const auto& f : fields) {
            if (f.number == textField) {
                row.push_back(Text(n, static_cast<size_t>(f.length)));
            } else {
                row.push_back(Num(f.number == 1 ? r : 0, f.length));
            }
        }
        t.rows.push_back(std::move(row));
        ++r;
    }
    return FormatTableFile(t);
}

std::string Report50() {
    const char* names[] = {"GIDA", "İÇECEK", "ŞARKÜTERİ", "TEMİZLİK"};
    const unsigned counts[] = {42, 77, 13, 6};
    const unsigned sums[] = {128450, 93275, 54100, 31980};
    Table t = MakeTable(0x50, {{1, 2}, {2, 8}, {3, 12}, {5, 12}});
    for (unsigned i = 0; i < 4; ++i)
        t.rows.push_back({Num(i + 1, 2), Num(counts[i], 8), Num(sums[i], 12), Text(names[i], 12)});
    return FormatTableFile(t);
}

std::string Report80() {
    // Receipt records: number, total, six amounts by VAT group, cash,
    // six VAT rates, date YYMMDD, time hhmm. The last record is a short
    // trailer that carries no receipt.
    std::vector<std::string> lines;
    const unsigned totals[] = {1250, 4780, 32990, 915};
    for (unsigned i = 0; i < 4; ++i) {
        std::string p = Num(i + 1, 4) + Num(totals[i], 10);
        // The second amount is the remainder, not another half, so an odd total still adds up: 915
        // splits into 457 and 458. The loop below adds the other four groups as zeros.
        p += Num(totals[i] / 2, 10) + Num(totals[i] - totals[i] / 2, 10);
        for (int k = 0; k < 4; ++k) p += Num(0, 10);
        // Cash is 50 more than the total, so a reader that takes one for the other shows up.
        p += Num(totals[i] + 50, 10);
        p += "010818200000";
        p += "261221";
        // The times run 0930, 0937, 0944, 0951. The number is plain decimal, so more receipts
        // would soon leave the valid minutes: the sixth would read 0965.
        p += Num(930 + i * 7, 4);
        lines.push_back(p);
    }
    // Being last, the trailer is the record that gets the last flag from PayloadRecords(), not a
    // receipt.
    lines.push_back("SON");
    return JoinCrLf(lines);
}

}  // namespace

// Pairs of file name and complete contents. The names must match those the RegisterState readers
// open, and the bytes must be in the form those readers parse.
std::vector<std::pair<std::string, std::string>> DefaultRegisterFiles() {
    std::vector<std::pair<std::string, std::string>> f;
    auto name = [](int t) { return RegisterState::TableFileName(t); };
    f.emplace_back(name(0x01), ItemsTable());
    f.emplace_back(name(0x11), DepartmentsTable());
    f.emplace_back(name(0x12), HexRowsTable(0x12, {{1, 6}, {2, 30}}, 4));
    f.emplace_back(name(0x13), HexRowsTable(0x13, {{1, 6}, {2, 60}}, 3));
    f.emplace_back(name(0x21), NamedTable(0x21, {{1, 2}, {2, 4}, {5, 12}}, {"AHMET", "AYŞE", "MEHMET", "ÖZLEM"}, 5));
    f.emplace_back(name(0x31), NamedTable(0x31, {{1, 4}, {2, 2}, {3, 2}, {4, 8}, {5, 16}, {7, 2}},
                                          {"NAKİT", "KREDİ KARTI", "ÇEK", "YEMEK ÇEKİ"}, 5));
    f.emplace_back(name(0x32), NamedTable(0x32, {{1, 4}, {2, 2}, {3, 2}, {4, 8}, {5, 16}, {7, 2}},
                                          {"İNDİRİM %10", "İNDİRİM %5", "ARTIRIM %2"}, 5));
    f.emplace_back(name(0x33), HexRowsTable(0x33, {{1, 8}}, 3));
    f.emplace_back(name(0x34), HexRowsTable(0x34, {{1, 8}}, 2));
    f.emplace_back(name(0x35), HexRowsTable(0x35, {{1, 8}}, 2));
    f.emplace_back(name(0x41), NamedTable(0x41, {{1, 2}, {2, 2}, {3, 4}, {5, 16}},
                                          {"DOLAR", "EURO", "STERLİN", "İSVİÇRE FRANGI"}, 5));
    f.emplace_back(name(0x42), NamedTable(0x42, {{1, 2}, {5, 16}}, {"KASA 1", "KASA 2"}, 5));
    f.emplace_back(name(0x43), HexRowsTable(0x43, {{1, 4}, {2, 8}}, 3));
    f.emplace_back(name(0x44), HexRowsTable(0x44, {{1, 2}, {2, 2}}, 4));
    f.emplace_back(name(0x61), HexRowsTable(0x61, {{1, 4}, {2, 8}}, 2));
    f.emplace_back(name(0x81), HexRowsTable(0x81, {{1, 2}, {3, 6}}, 3));
    f.emplace_back(name(0x84), HexRowsTable(0x84, {{1, 2}, {2, 4}, {5, 10}}, 2));
    f.emplace_back(name(0x91), HexRowsTable(0x91, {{1, 2}, {2, 2}}, 2));
    // The names go to field 2 here, as this layout has no field 5.
    f.emplace_back(name(0xA4), NamedTable(0xA4, {{1, 2}, {2, 24}},
                                          {"TEŞEKKÜR EDERİZ", "YİNE BEKLERİZ", "İYİ GÜNLER"}, 2));

    // From here on the files hold payload or text lines without a layout; each line becomes one
    // record, so 0xC2 gives two.
    f.emplace_back(name(0xC0), "TAVCOM-SIM YAZAR KASA\r\n");
    f.emplace_back(name(0xC1), "0012003400560078\r\n");
    f.emplace_back(name(0xC2), "12345678\r\n00000001\r\n");
    f.emplace_back(name(0xC3), "010203040506\r\n");
    f.emplace_back(name(0xC4), "0123456789ABCDEFFEDCBA9876543210\r\n");
    f.emplace_back(name(0xC8), "0010002000300040\r\n");
    f.emplace_back(name(0xC9), "0107\r\n");
    f.emplace_back(name(0xD1), Pad("TAVCOM MARKET LTD. STI.", 32) + Pad("ATATURK CAD. NO:1 ANKARA", 32) + "\r\n");
    // Six rows of 30 characters, the same shape commitUpload() writes, so an upload replaces like
    // with like.
    f.emplace_back(name(0xD2), Text("    ŞİRİN MAHALLE BAKKALI", 30) + "\r\n" + Text("    ATATÜRK CAD. NO:1", 30) + "\r\n" +
                                   Text("    ÇANKAYA / ANKARA", 30) + "\r\n" + Text("    VD: ÇANKAYA 1234567890", 30) +
                                   "\r\n" + Text("    TEL: 0312 000 00 00", 30) + "\r\n" +
                                   Text("    TEŞEKKÜRLER, İYİ GÜNLER", 30) + "\r\n");
    f.emplace_back(name(0xD3), std::string(142, 'F') + "\r\n" + std::string(142, '0') + "\r\n");
    f.emplace_back(name(0xD4), std::string(100, '8') + "\r\n");
    f.emplace_back(name(0xD5), "010203040506\r\n070809101112\r\n");
    f.emplace_back(name(0xD7), "040100080018002000\r\n");
    f.emplace_back(name(0xD8), "V1.00 2026\r\n");
    f.emplace_back(name(0xDD), Text("  FİŞ ALTI: ALIŞVERİŞİNİZ İÇİN", 35) + "\r\n" + Text("  TEŞEKKÜR EDERİZ", 35) + "\r\n");
    f.emplace_back(name(0xE0), std::string(96, 'A') + "\r\n");
    f.emplace_back(name(0xE8), "TVS0000000000001\r\n");
    f.emplace_back(name(0xF1), "0102030405\r\n");

    f.emplace_back("report50.txt", Report50());
    f.emplace_back("report80.txt", Report80());
    f.emplace_back("status.txt", std::string("00000000\r\n01000000\r\n"));
    // Agrees with the first two characters of status.txt above, the match that setMode() keeps up
    // afterwards.
    f.emplace_back("mode.txt", std::string("00\r\n"));
    return f;
}

}  // namespace tavcom::sim

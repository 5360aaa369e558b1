// The command line into the run's settings, and the message-file preparation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/arguments.h"
#include "shell/error_report.h"
#include "shell/port_job.h"
#include "state/run_settings.h"
#include "tests/support/temp_path.h"

namespace tavcom {
namespace {

// Runs the parser over the program name and the given arguments.
std::optional<ErrorCode> Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tavcom");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ParseArguments(static_cast<int>(args.size()), argv.data());
}

// Eight good arguments with one of them replaced.
std::vector<std::string> With(size_t position, std::string value) {
    std::vector<std::string> args = {"1", "123", "50", "0", "00", "1", "msg.txt", "err.txt"};
    if (position >= 1 && position <= args.size()) args[position - 1] = std::move(value);
    return args;
}

// The eight good arguments followed by the optional ones.
std::vector<std::string> Optional(std::vector<std::string> extra) {
    std::vector<std::string> args = With(0, "");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(ShellArguments, TooFewArguments) {
    std::vector<std::string> seven = With(0, "");
    seven.pop_back();
    EXPECT_EQ(Parse(seven), std::optional<ErrorCode>(0));
    EXPECT_EQ(Parse(With(0, "")), std::nullopt);
}

TEST(ShellArguments, KasaKoduIsRightAligned) {
    struct Case {
        const char* typed;
        const char* kodu;
        std::optional<ErrorCode> result;
    } cases[] = {
        {"123", "000123", std::nullopt},
        {"1234567", "123456", std::nullopt},  // first six of a longer code
        {"12345x7", "12345x", 2},
        {"", "000000", std::nullopt},
        {"000000", "000000", std::nullopt},
        {"12a", "00012a", 2},
        {" 12", "000 12", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Parse(With(2, c.typed)), c.result) << c.typed;
        EXPECT_STREQ(Settings.KasaKodu, c.kodu) << c.typed;
    }
}

TEST(ShellArguments, KomutIsReadFromTwoCharacters) {
    struct Case {
        const char* typed;
        int16_t komut;
        const char* text;
        std::optional<ErrorCode> result;
    } cases[] = {
        {"10", 0x10, "10", std::nullopt},
        {"10x", 0x10, "10", std::nullopt},
        {"99", 0x99, "99", std::nullopt},
        {"1", 0x01, "1", 3},
        {"a0", 0xA0, "A0", 3},
        {"", 0, "", 3},
        {"0x", 0, "0X", 3},
        {"-1", -1, "-1", 3},
        {"zz", 0, "ZZ", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Parse(With(3, c.typed)), c.result) << c.typed;
        EXPECT_EQ(Settings.Komut, c.komut) << c.typed;
        EXPECT_STREQ(Settings.KomutText, c.text) << c.typed;
    }
    for (const char* known : {"10", "20", "21", "30", "32", "50", "80", "90", "91", "92", "93", "99"})
        EXPECT_EQ(Parse(With(3, known)), std::nullopt) << known;
}

TEST(ShellArguments, IsTuruOutOfRangeBecomesZero) {
    struct Case {
        const char* typed;
        int16_t value;
        const char* text;
    } cases[] = {
        {"3", 0, "00"},  {"-1", 0, "00"}, {"2", 2, "02"},     {"1", 1, "01"},
        {"x", 0, "00"},  {" 2", 2, "02"}, {"65538", 2, "02"},  // 16-bit wrap
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Parse(With(4, c.typed)), std::nullopt);
        EXPECT_EQ(Settings.IsTuru, c.value) << c.typed;
        EXPECT_STREQ(Settings.IsTuruText, c.text) << c.typed;
    }
}

TEST(ShellArguments, TableIsReadButNotCheckedHere) {
    ASSERT_EQ(Parse(With(5, "c5x")), std::nullopt);
    EXPECT_EQ(Settings.Table_No, 0xC5);
    EXPECT_STREQ(Settings.TableText, "C5");
}

TEST(ShellArguments, ComPortIsJudgedByItsFirstCharacter) {
    struct Case {
        const char* typed;
        char port;
        std::optional<ErrorCode> result;
    } cases[] = {
        {"1", '1', std::nullopt}, {"2", '2', std::nullopt}, {"2x", '2', std::nullopt},
        {"3", '3', 5},            {"12", '1', std::nullopt}, {"", '\0', 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Parse(With(6, c.typed)), c.result) << c.typed;
        EXPECT_EQ(Settings.ComPort, c.port) << c.typed;
        // The error file is not known before the port argument passed.
        EXPECT_EQ(Settings.Err_Name.empty(), c.result.has_value()) << c.typed;
    }
}

TEST(ShellArguments, FileNamesAreKeptWhole) {
    const std::string longName(300, 'n');
    ASSERT_EQ(Parse(With(8, longName)), std::nullopt);
    EXPECT_EQ(Settings.Err_Name, longName);
    ASSERT_EQ(Parse(With(7, longName)), std::nullopt);
    EXPECT_EQ(Settings.Msg_Name, longName);
}

TEST(ShellArguments, BaudRate) {
    struct Case {
        std::vector<std::string> extra;
        int32_t baud;
    } cases[] = {
        {{}, 9600},          {{"9600"}, 9600},   {{"19200"}, 19200}, {{"300"}, 300},
        {{"600"}, 600},      {{"1200"}, 1200},   {{"2400"}, 2400},   {{"4800"}, 4800},
        {{"1234"}, 9600},    {{"0"}, 9600},      {{"abc"}, 9600},    {{" 2400x"}, 2400},
        {{"32768"}, 9600},   // negative in 16 bits
        {{"38400"}, 9600},   {{"-300"}, 9600},
        {{"65836"}, 9600},   // would wrap to 300: a number that big is no rate
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Parse(Optional(c.extra)), std::nullopt);
        EXPECT_EQ(Settings.Baud, c.baud) << (c.extra.empty() ? "none" : c.extra[0]);
    }
}

TEST(ShellArguments, Paramet1) {
    struct Case {
        std::vector<std::string> extra;
        std::string paramet;
        int given;
    } cases[] = {
        {{}, "-", 0},
        {{"9600", "-"}, "-", 0},
        {{"9600", "-abc"}, "-abc", 0},
        {{"9600", "abc"}, "Abc", 1},
        {{"9600", "1/2"}, "1/2", 1},
        {{"9600", std::string(70, 'x')}, "X" + std::string(60, 'x'), 1},  // first 61 kept
        {{"9600", ""}, "", 1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Parse(Optional(c.extra)), std::nullopt);
        EXPECT_EQ(Settings.Paramet1, c.paramet);
        EXPECT_EQ(HasParamet1(), c.given) << c.paramet;
    }
}

TEST(ShellArguments, AppendParamet1) {
    struct Case {
        const char* paramet;
        const char* packet;
    } cases[] = {
        {"-", "/50-00/"},       {"AB", "/50-00/AB/"}, {"AB/", "/50-00/AB/"},
        {"", "/50-00//"},       {"-X", "/50-00/"},
    };
    for (const Case& c : cases) {
        std::strcpy(Settings.Paramet1, c.paramet);
        char packet[128] = "/50-00/";
        AppendParamet1(packet);
        EXPECT_STREQ(packet, c.packet) << c.paramet;
    }
}

TEST(ShellArguments, DisplayPositions) {
    struct Case {
        std::vector<std::string> extra;
        int16_t showX, showY, showR, showL, maxX;
        int16_t rhowX, rhowY, rhowR;
    } cases[] = {
        {{"9600", "-", "0510015"}, 5, 10, 15, 68, 73, 0, 0, 0},     // default length centres
        {{"9600", "-", "051001520"}, 5, 10, 15, 20, 25, 0, 0, 0},
        {{"9600", "-", "0010015"}, 0, 0, 0, 0, 0, 0, 0, 0},         // column 0: off
        {{"9600", "-", "99"}, 1, 0, 15, 76, 77, 0, 0, 0},           // bad column becomes 1
        {{"9600", "-", "5"}, 0, 0, 0, 0, 0, 0, 0, 0},               // one character: ignored
        {{"9600", "-", "4099999"}, 40, 1, 15, -2, 38, 0, 0, 0},     // out of range replaced
        {{"9600", "-", "400100099"}, 40, 1, 15, -2, 38, 0, 0, 0},   // attribute 0, length 99
        {{"9600", "-", "-", "0724112"}, 0, 0, 0, 0, 0, 7, 24, 112},
        {{"9600", "-", "-", "0000"}, 0, 0, 0, 0, 0, 0, 0, 0},
        {{"9600", "-", "-", "8126300"}, 0, 0, 0, 0, 0, 1, 1, 15},
        {{"9600", "-", "0102003", "02"}, 1, 2, 3, 76, 77, 2, 0, 15},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Parse(Optional(c.extra)), std::nullopt);
        const RunSettings& s = Settings;
        const std::string where = c.extra.size() > 2 ? c.extra[2] + " " + (c.extra.size() > 3 ? c.extra[3] : "") : "";
        EXPECT_EQ(s.ShowX, c.showX) << where;
        EXPECT_EQ(s.ShowY, c.showY) << where;
        EXPECT_EQ(s.ShowR, c.showR) << where;
        EXPECT_EQ(s.ShowL, c.showL) << where;
        EXPECT_EQ(s.MaxX, c.maxX) << where;
        EXPECT_EQ(s.RhowX, c.rhowX) << where;
        EXPECT_EQ(s.RhowY, c.rhowY) << where;
        EXPECT_EQ(s.RhowR, c.rhowR) << where;
    }
}

TEST(ShellArguments, DecimalReading) {
    struct Case {
        const char* text;
        int16_t value;
        bool fits;
    } cases[] = {
        {"12", 12, true},          {"  12x", 12, true},       {"\t-5", -5, true},
        {"+7", 7, true},           {"abc", 0, true},          {"", 0, true},
        {"32767", 32767, true},    {"32768", -32768, false},  {"-32768", -32768, true},
        {"-32769", 32767, false},  {"65536", 0, false},       {"70000", 4464, false},
        {"123456789", -13035, false},
        {"- 5", 0, true},
    };
    for (const Case& c : cases) {
        bool fits = !c.fits;
        EXPECT_EQ(DecimalToInt(c.text, &fits), c.value) << c.text;
        EXPECT_EQ(fits, c.fits) << c.text;
    }
}

TEST(ShellArguments, FieldToInt) {
    struct Case {
        const char* text;
        int start, length;
        int16_t value;
    } cases[] = {
        {"0510015", 0, 2, 5}, {"0510015", 4, 3, 15}, {"0510015", 7, 2, 0},
        {"05100152", 7, 2, 0}, {"051001520", 7, 2, 20}, {"1", 0, 2, 0}, {"1x", 0, 2, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FieldToInt(c.text, c.start, c.length), c.value) << c.text << " " << c.start;
}

// The message file and the checks made before the port is touched.
class PrepareMessageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::MakeTempDir("tavcom_prepare");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        MsgFile.close();
        std::filesystem::remove_all(dir_);
    }
    ErrorCode Prepare(const char* komut, const char* table, const std::string& msg,
                      const std::string& err = "err") {
        MsgFile.close();
        EXPECT_EQ(Parse({"1", "1", komut, "0", table, "1", msg, err}), std::nullopt);
        return PrepareMessageFile();
    }
    std::string Path(const char* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

TEST_F(PrepareMessageFileTest, TableMustSuitTheJob) {
    struct Case {
        const char* komut;
        const char* table;
        ErrorCode result;
    } cases[] = {
        {"10", "20", 4}, {"20", "C5", 4}, {"10", "21", 4}, {"10", "C0", 4}, {"20", "00", 4},
        {"10", "12", 0}, {"10", "D2", 0}, {"10", "A4", 0}, {"20", "21", 0}, {"20", "F1", 0},
        {"20", "D2", 0}, {"20", "84", 0}, {"50", "C5", 0}, {"99", "ZZ", 0}, {"21", "77", 0},
    };
    std::ofstream(Path("in.txt")) << "x\r\n";
    for (const Case& c : cases) {
        const std::string msg = std::string(c.komut) == "10" ? Path("in.txt") : Path("out.txt");
        EXPECT_EQ(Prepare(c.komut, c.table, msg), c.result) << c.komut << " " << c.table;
    }
}

TEST_F(PrepareMessageFileTest, TableRefusedBeforeTheFileIsTouched) {
    std::ofstream(Path("old.txt")) << "keep";
    EXPECT_EQ(Prepare("20", "C5", Path("old.txt")), 4);
    EXPECT_EQ(std::filesystem::file_size(Path("old.txt")), 4u);
    EXPECT_EQ(Prepare("10", "20", Path("missing.txt")), 4);  // 4, not 6
}

TEST_F(PrepareMessageFileTest, RjeModePair) {
    struct Case {
        const char* typed;
        ErrorCode result;
        const char* text;
    } cases[] = {
        {"2x", 0, "20"},  {"3Z", 0, "31"}, {"00", 0, "00"}, {"11", 0, "11"},
        {"4X", 16, "4X"}, {"2Y", 15, "2Y"}, {"2", 15, "2"}, {"", 16, ""}, {"X0", 16, "X0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Prepare("32", c.typed, Path("none.txt")), c.result) << c.typed;
        EXPECT_STREQ(Settings.TableText, c.text) << c.typed;
        EXPECT_FALSE(MsgFile.isOpen());
    }
    EXPECT_FALSE(std::filesystem::exists(Path("none.txt")));
    Prepare("32", "2z", Path("none.txt"));
    EXPECT_EQ(Settings.Table_No, 0x02);  // the number keeps what was typed
}

TEST_F(PrepareMessageFileTest, ReadFilesAreMeasured) {
    std::ofstream(Path("in.txt"), std::ios::binary) << "ab\r\ncd\r\n\x1A";
    for (const char* komut : {"10", "92"}) {
        ASSERT_EQ(Prepare(komut, "12", Path("in.txt")), 0);
        EXPECT_TRUE(MsgFile.isOpen());
        EXPECT_EQ(MsgFileLength, 9);
    }
}

TEST_F(PrepareMessageFileTest, FilesThatCannotBeOpened) {
    std::filesystem::create_directory(Path("adir"));
    EXPECT_EQ(Prepare("92", "00", Path("missing.txt")), 6);
    EXPECT_EQ(Prepare("10", "12", Path("adir")), 6);
    EXPECT_EQ(Prepare("50", "00", Path("adir")), 6);
    EXPECT_EQ(Prepare("20", "01", Path("nodir/out.txt")), 6);
}

// Sparse files: a length that does not fit 32 bits is refused before the
// port, never read as its low 32 bits (4 GiB + 300 bytes as 300 bytes).
TEST_F(PrepareMessageFileTest, InputsTooLongForTheLengthAreFileErrors) {
    for (const int64_t size : {int64_t{1} << 31, (int64_t{1} << 32) + 300}) {
        std::ofstream(Path("big.txt"), std::ios::binary) << "(33-00001, 01:04)\r\n1234\r\n";
        std::filesystem::resize_file(Path("big.txt"), static_cast<uintmax_t>(size));
        for (const char* komut : {"10", "92"}) {
            EXPECT_EQ(Prepare(komut, "33", Path("big.txt")), 6) << komut << " " << size;
            EXPECT_FALSE(MsgFile.isOpen());
            EXPECT_EQ(MsgFileLength, 0);
        }
    }
}

// The names of a POSIX host: symbolic links, case that tells files apart,
// /dev and /proc. (A Windows file system has names of its own for one file.)
#ifndef _WIN32
TEST(SameFile, NamesThatReachOneFile) {
    namespace fs = std::filesystem;
    const fs::path dir = test::MakeTempDir("tavcom_samefile");
    ASSERT_FALSE(dir.empty());
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "t.txt") << "table";
    std::ofstream(dir / "u.txt") << "table";
    fs::create_symlink(dir / "t.txt", dir / "link.txt");
    fs::create_hard_link(dir / "t.txt", dir / "hard.txt");
    const auto at = [&](const char* name) { return (dir / name).string(); };
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {at("t.txt"), at("t.txt"), true},
        {at("t.txt"), at("./t.txt"), true},
        {at("t.txt"), at("sub/../t.txt"), true},
        {at("t.txt"), at("link.txt"), true},
        {at("hard.txt"), at("t.txt"), true},
        {at("new.txt"), at("sub/../new.txt"), true},  // not there yet: the path decides
        {at("t.txt"), at("u.txt"), false},            // the same bytes are not the same file
        {at("new.txt"), at("other.txt"), false},
        {at("t.txt"), at("T.TXT"), false},
        {at("t.txt"), at("sub"), false},
        {at("t.txt"), "", false},
        {"", "", false},
        {"/dev/stdin", "/proc/self/fd/0", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SameFile(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(SameFile(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
    fs::remove_all(dir);
}
#endif

// An error file that is the message file would take the place of the table
// being sent, or of the records received: the report goes to the screen.
// Jobs without a message file keep their error file whatever its name.
TEST_F(PrepareMessageFileTest, ErrorFileThatIsTheMessageFileGoesToTheScreen) {
    const struct {
        const char* komut;
        const char* table;
        bool hasMessageFile;
    } cases[] = {
        {"10", "33", true}, {"10", "20", true},  // refused table: reported all the same
        {"10", "D2", true}, {"92", "00", true}, {"20", "01", true}, {"50", "00", true},
        {"99", "00", true}, {"21", "00", false}, {"32", "2X", false}, {"91", "00", false},
    };
    for (const auto& c : cases) {
        std::ofstream(Path("t.txt"), std::ios::binary) << "(33-00001, 01:04)\r\n1234\r\n";
        Prepare(c.komut, c.table, Path("t.txt"), Path("./t.txt"));
        EXPECT_EQ(Settings.Err_Name.empty(), c.hasMessageFile) << c.komut << " " << c.table;
        Prepare(c.komut, c.table, Path("t.txt"), Path("err.txt"));
        EXPECT_EQ(Settings.Err_Name, Path("err.txt")) << c.komut;
    }
}

// An output file is created before the port is touched but emptied only once
// the line is the run's: a run refused because another holds the line must
// leave that run's file as it is.
TEST_F(PrepareMessageFileTest, OutputFilesAreEmptiedOnlyOnceTheLineIsOurs) {
    for (const char* komut : {"20", "50", "80", "90", "99"}) {
        std::ofstream(Path("out.txt")) << "old content";
        ASSERT_EQ(Prepare(komut, "01", Path("out.txt")), 0) << komut;
        EXPECT_TRUE(MsgFile.isOpen());
        EXPECT_EQ(std::filesystem::file_size(Path("out.txt")), 11u) << komut;
        ASSERT_EQ(EmptyMessageFile(), 0) << komut;
        EXPECT_EQ(std::filesystem::file_size(Path("out.txt")), 0u) << komut;
        MsgFile.write("new\n");
        ASSERT_TRUE(MsgFile.close());
        std::ifstream back(Path("out.txt"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "new\r\n") << komut;
    }
    std::filesystem::remove(Path("out.txt"));
    ASSERT_EQ(Prepare("99", "00", Path("out.txt")), 0);
    EXPECT_TRUE(std::filesystem::exists(Path("out.txt"))) << "a missing output file is created at once";
    for (const char* komut : {"21", "30", "91", "93", "10", "92"}) {
        std::ofstream(Path("out.txt")) << "(33-00001, 01:04)";
        ASSERT_EQ(Prepare(komut, "33", Path("out.txt")), 0) << komut;
        ASSERT_EQ(EmptyMessageFile(), 0) << komut;
        EXPECT_EQ(std::filesystem::file_size(Path("out.txt")), 17u) << komut;
    }
}

}  // namespace
}  // namespace tavcom

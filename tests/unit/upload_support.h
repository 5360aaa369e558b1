// Helpers of the table upload tests: table files opened as the run's message
// file, the fixture tables, and a recorder of the progress line.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "state/run_settings.h"
#include "tests/support/temp_path.h"
#include "upload/table_file.h"

namespace tavcom::test {

inline std::filesystem::path UploadFixture(const std::string& name) {
    return std::filesystem::path(__FILE__).parent_path() / ".." / "fixtures" / "upload" / name;
}

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Text with every CR LF turned into a bare LF.
inline std::string WithBareLf(std::string text) {
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

// Lines joined with CR LF after each, as a download writes them.
inline std::string CrLfLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

// Writes the bytes into a temporary file and opens it as MsgFile, with
// MsgFileLength measured the way the shell does; closed again at the end.
class MessageFile {
public:
    explicit MessageFile(const std::string& bytes) {
        path_ = WriteTempFile("tavcom-upload", bytes).string();
        if (path_.empty()) return;
        EXPECT_TRUE(MsgFile.open(path_, DosTextFile::Mode::ReadText));
        MsgFileLength = MsgFile.length();
    }
    static MessageFile Fixture(const std::string& name) { return MessageFile(ReadBytes(UploadFixture(name))); }
    MessageFile(MessageFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    MessageFile(const MessageFile&) = delete;
    ~MessageFile() {
        if (path_.empty()) return;
        MsgFile.close();
        MsgFileLength = 0;
        std::remove(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Every line ReadTableLine yields from the message file.
inline std::vector<std::string> ReadAllLines() {
    std::vector<std::string> lines;
    while (ReadTableLine()) lines.emplace_back(LineBuffer);
    return lines;
}

// The progress line as each ShowLine left it: a new entry starts whenever a
// write begins at the progress line's first column.
class ProgressRecorder : public platform::VideoBackend {
public:
    explicit ProgressRecorder(int firstColumn) : first_(firstColumn) {}
    void setCursor(int column, int) override {
        if (column == first_) shown_.emplace_back();
    }
    void writeChar(uint8_t character, uint8_t) override {
        if (!shown_.empty()) shown_.back() += static_cast<char>(character);
    }
    const std::vector<std::string>& shown() const { return shown_; }

private:
    int first_;
    std::vector<std::string> shown_;
};

// Puts the progress line at column 1 of row 1, 60 cells wide, and records it.
class RecordedProgress {
public:
    RecordedProgress() : recorder_(std::make_shared<ProgressRecorder>(1)) {
        saved_ = Settings;
        Settings.ShowX = 1;
        Settings.ShowY = 1;
        Settings.ShowR = 7;
        Settings.ShowL = 60;
        Settings.MaxX = 61;
        platform::SetVideoBackend(recorder_);
    }
    ~RecordedProgress() {
        platform::SetVideoBackend(nullptr);
        Settings.ShowX = saved_.ShowX;
        Settings.ShowY = saved_.ShowY;
        Settings.ShowR = saved_.ShowR;
        Settings.ShowL = saved_.ShowL;
        Settings.MaxX = saved_.MaxX;
    }
    // Each shown line with its trailing padding removed.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (std::string s : recorder_->shown()) {
            while (!s.empty() && s.back() == ' ') s.pop_back();
            out.push_back(s);
        }
        return out;
    }

private:
    std::shared_ptr<ProgressRecorder> recorder_;
    RunSettings saved_;
};

}  // namespace tavcom::test

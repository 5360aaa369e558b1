// The register's memory, kept as files in a state directory so that users can
// look at it and edit it between runs. Every job reads the files it needs
// afresh and writes what it changes when it completes.
//
//   TT.txt          layout tables (01, 11, 12, ...): table files as the
//                   program reads and writes them (format line, data lines,
//                   code page 857, CR LF)
//   TT.txt          special tables: one record payload per line (the record
//                   text from position 9 on); D2 and DD: their text lines in
//                   code page 857. D0 is the host clock and has no file.
//   report50.txt    table file answered to job 0x50
//   report80.txt    record payloads answered to job 0x80
//   status.txt      record texts answered to job 0x99 (the first two
//                   characters of the first record are the RJE mode pair)
//   mode.txt        the mode pair of the last job 0x32
//   text00.txt, text10.txt, text20.txt   lines of the last job 0x92 with
//                   that sub-field, code page 857
//   commands.txt    one line per job 0x91 received
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/records.h"
#include "sim/table.h"

namespace tavcom::sim {

class RegisterState {
public:
    // Opens (creating it when needed) a state directory and writes the
    // built-in register's files that are missing. False with a reason when
    // the directory cannot be used.
    bool open(const std::string& dir, std::string* error);
    const std::string& dir() const { return dir_; }

    // Record texts answered to a table download (job 0x20, packets 20 and 21);
    // empty when the register has no such table.
    std::vector<std::string> downloadRecords(int table) const;
    std::vector<std::string> report50Records() const;
    std::vector<std::string> report80Records() const;
    // Job 0x90: the header of every layout table the register holds.
    std::vector<std::string> headerListRecords() const;
    std::vector<std::string> statusRecords() const;

    std::optional<Table> table(int number) const;
    // Stores a finished upload; false when the file cannot be written.
    bool commitUpload(const UploadSession& up, bool remove);
    bool setMode(const std::string& pair);
    bool storeText(const std::string& subField, const std::vector<std::string>& lines);
    bool logCommand(const std::string& packet);

    std::string path(const std::string& name) const;
    static std::string TableFileName(int table);

private:
    std::vector<std::string> readLines(const std::string& name) const;
    bool writeFile(const std::string& name, const std::string& bytes) const;
    std::string dir_;
};

// The built-in register: every file of a fresh state directory, by name.
std::vector<std::pair<std::string, std::string>> DefaultRegisterFiles();

}  // namespace tavcom::sim

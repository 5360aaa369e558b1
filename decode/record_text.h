// The received record as a bounded text. The register's records are taken at
// fixed positions that may lie beyond what a frame really carried; every read
// goes through this view, so such positions read as empty and nothing left in
// RxRecord by an earlier, longer record can reach the output.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "decode/decode.h"

namespace tavcom {

class RecordText {
public:
    RecordText() : text_(RxRecord, strnlen(RxRecord, sizeof RxRecord - 1)) {}

    std::size_t length() const { return text_.size(); }

    // At most n characters from pos; empty when pos is at or past the end.
    std::string_view slice(std::size_t pos, std::size_t n) const {
        if (pos >= text_.size()) return {};
        return text_.substr(pos, n);
    }

    // Everything from pos to the end.
    std::string_view from(std::size_t pos) const { return slice(pos, std::string_view::npos); }

    char at(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }

private:
    std::string_view text_;
};

}  // namespace tavcom

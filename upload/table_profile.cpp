// The upload profile of every table that goes through the checking pass.
#include "upload/table_profile.h"

namespace tavcom {

// Fields 7 of tables 0x11, 0x31 and 0x32 are checked but never sent. For the
// tables whose job type 2 is treated as 1, the job type 2 column repeats job
// type 1: the checking pass has changed IsTuru before the descriptor is built.
constexpr std::array<TableProfile, 8> UploadProfiles{{
    {.tables = {0x01},
     .checkedFields = {1, 2, 4},
     .comments = CommentLines::Skipped,
     .jobType2 = JobType2::TreatedAs1,
     .descriptor = {{{h(1), h(2), h(4), t(5)}, {h(1), h(4), t(5)}, {h(1), h(4), t(5)}}},
     .record = {h(1), h(2), h(4), t(5)},
     .dropFieldsFrom = 6,
     .steps = {.field2BitMask = true}},
    {.tables = {0x11},
     .checkedFields = {1, 2, 4, 7},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::Kept,
     .descriptor = {{{h(1), h(2), h(4), t(5)}, {h(1), h(4), t(5)}, {h(1)}}},
     .record = {h(1), h(2), h(4), t(5)},
     .dropFieldsFrom = 6,
     .steps = {}},
    {.tables = {0x12},
     .checkedFields = {1, 2},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::Kept,
     .descriptor = {{{h(1), h(2)}, {h(1), h(2)}, {h(1)}}},
     .record = {h(1), h(2)},
     .dropFieldsFrom = 3,
     .steps = {.checkFillTo = 37, .sendFillTo = 90}},
    {.tables = {0x13},
     .checkedFields = {1, 2},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::Kept,
     .descriptor = {{{h(1), h(2)}, {h(1), h(2)}, {h(1)}}},
     .record = {h(1), h(2)},
     .dropFieldsFrom = 3,
     .steps = {.checkFillTo = 67, .sendFillTo = 90}},
    {.tables = {0x31, 0x32},
     .checkedFields = {1, 2, 3, 4, 7},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::Kept,
     .descriptor = {{{h(1), h(2), h(3), h(4), t(5)}, {h(1), h(3), h(4), t(5)}, {h(1)}}},
     .record = {h(1), h(2), h(3), h(4), t(5)},
     .dropFieldsFrom = 6,
     .steps = {}},
    {.tables = {0x33, 0x34, 0x35},
     .checkedFields = {1},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::Kept,
     .descriptor = {{{h(1)}, {h(1)}, {h(1)}}},
     .record = {h(1)},
     .dropFieldsFrom = 2,
     .steps = {}},
    {.tables = {0x41},
     .checkedFields = {1, 2, 3},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::TreatedAs1,
     .descriptor = {{{h(1), h(2), h(3), t(5)}, {h(1), h(2), h(3), t(5)}, {h(1), h(2), h(3), t(5)}}},
     .record = {h(1), h(2), h(3), t(5)},
     .dropFieldsFrom = 6,
     .steps = {.numberedRecords = 15}},
    {.tables = {0xA4},
     .checkedFields = {1},
     .comments = CommentLines::Data,
     .jobType2 = JobType2::TreatedAs1,
     .descriptor = {{{h(1), t(2)}, {h(1), t(2)}, {h(1), t(2)}}},
     .record = {h(1), t(2)},
     .dropFieldsFrom = 3,
     .steps = {}},
}};

namespace {

// FORMAT_LEN counts the fields the descriptor keeps, and the sending pass
// copies the fields of the record column: they must be the same fields with
// the same form, or a record would not be FORMAT_LEN characters long.
constexpr bool DescriptorMatchesRecord(const TableProfile& profile) {
    for (const FieldSends& kept : profile.descriptor) {
        int previous = 0;
        for (const FieldSend& field : kept) {
            if (field.field <= previous || field.field >= profile.dropFieldsFrom) return false;
            previous = field.field;
            bool inRecord = false;
            for (const FieldSend& sent : profile.record)
                inRecord = inRecord || (sent.field == field.field && sent.as == field.as);
            if (!inRecord) return false;
        }
    }
    for (const FieldSend& sent : profile.record)
        if (sent.field < 1 || sent.field >= profile.dropFieldsFrom) return false;
    return true;
}

constexpr bool AllProfilesConsistent() {
    for (const TableProfile& profile : UploadProfiles)
        if (!DescriptorMatchesRecord(profile) || profile.dropFieldsFrom > 11) return false;
    return true;
}
static_assert(AllProfilesConsistent());

}  // namespace

const TableProfile* FindUploadProfile(int16_t table) {
    for (const TableProfile& profile : UploadProfiles)
        for (int16_t number : profile.tables)
            if (number == table) return &profile;
    return nullptr;
}

}  // namespace tavcom

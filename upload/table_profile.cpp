// What every upload profile must hold, and the lookup of a table's profile.
#include "upload/table_profile.h"

namespace tavcom {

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

constexpr bool OneProfilePerTable() {
    for (size_t i = 0; i < UploadTables.size(); ++i)
        for (size_t j = i + 1; j < UploadTables.size(); ++j)
            if (UploadTables[i] == UploadTables[j]) return false;
    return true;
}
static_assert(OneProfilePerTable());

}  // namespace

const TableProfile* FindUploadProfile(int16_t table) {
    for (const TableProfile& profile : UploadProfiles)
        for (int16_t number : profile.tables)
            if (number == table) return &profile;
    return nullptr;
}

}  // namespace tavcom

// SPDX-License-Identifier: LicenseRef-vou-board
// The sha256sums parser of signed archives on any bytes. Checked: a text it
// accepts lists at least one member, each a plain top-level name without
// control characters, none twice and neither signing member, and printing
// the entries again gives back exactly the text (nothing skipped, nothing
// read loosely); a refusal names its line, or says the list is empty.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "wire/archive_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    namespace ua = update_archive;
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<ua::SumEntry> entries;
    const std::string why = ua::ParseSums(text, entries);
    if (!why.empty()) {
        FUZZ_CHECK(why.rfind("line ", 0) == 0 || why == "lists no member");
        return 0;
    }
    FUZZ_CHECK(!entries.empty());
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string &name = entries[i].name;
        FUZZ_CHECK(!name.empty() && name != "." && name != "..");
        FUZZ_CHECK(name.find('/') == std::string::npos);
        FUZZ_CHECK(name != ua::kSumsName && name != ua::kSignatureName);
        for (const char c : name) {
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
        }
        for (size_t j = 0; j < i; ++j) {
            FUZZ_CHECK(entries[j].name != name);
        }
    }
    FUZZ_CHECK(ua::FormatSums(entries) == text);
    return 0;
}

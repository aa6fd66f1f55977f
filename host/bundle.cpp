// SPDX-License-Identifier: LicenseRef-vou-board
#include "bundle.h"

#include "bundle_install_script.h"

namespace vou {

namespace {

constexpr std::string_view kOffsetMark = "@PAYLOAD_OFFSET@";

// The installer with `offset` in place of its mark.
std::string Installer(size_t offset)
{
    std::string text(kBundleInstallScript);
    const size_t at = text.find(kOffsetMark);
    if (at != std::string::npos) {
        text.replace(at, kOffsetMark.size(), std::to_string(offset));
    }
    return text;
}

}  // namespace

bool LooksLikeBundle(const std::string &bundle)
{
    return bundle.size() > 2 && static_cast<unsigned char>(bundle[0]) == 0x1f &&
           static_cast<unsigned char>(bundle[1]) == 0x8b;
}

std::string BundleScript(const std::string &bundle)
{
    // The text's length depends on the number written into it: grow the
    // offset until the two agree (at most once per added digit).
    size_t offset = 0;
    std::string text = Installer(offset);
    while (text.size() != offset) {
        offset = text.size();
        text = Installer(offset);
    }
    return text + bundle;
}

}  // namespace vou

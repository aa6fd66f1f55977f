// SPDX-License-Identifier: LicenseRef-vou-board
// The finishing script of a bundle update (vou-update pack --bundle): the
// unit's installer (unit/bundle-install.sh) with the unit bundle appended.
#ifndef VOU_HOST_BUNDLE_H
#define VOU_HOST_BUNDLE_H

#include <string>

namespace vou {

// Whether `bundle` starts as a gzip stream does (the unit unpacks it with
// tar -xzf; what it holds is checked there, against its manifest).
bool LooksLikeBundle(const std::string &bundle);

// The script: the installer's text, told at which byte the bundle starts,
// then the bundle's bytes.
std::string BundleScript(const std::string &bundle);

}  // namespace vou

#endif

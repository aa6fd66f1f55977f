// SPDX-License-Identifier: LicenseRef-vou-board
// The finishing script of a bundle update (vou-update pack --bundle): the
// unit's installer (unit/bundle-install.sh) with the unit bundle appended.
#ifndef VOU_HOST_BUNDLE_H
#define VOU_HOST_BUNDLE_H

#include <string>
#include <vector>

namespace vou {

// Whether `bundle` starts as a gzip stream does (the unit unpacks it with
// tar -xzf; what it holds is checked there, against its manifest).
bool LooksLikeBundle(const std::string &bundle);

// The script: the installer's text, told at which byte the bundle starts,
// then the bundle's bytes.
std::string BundleScript(const std::string &bundle);

// The bundle's manifest, as the installer names it: "<SHA-256>  <path>"
// lines, one for every other file of the bundle.
std::string BundleManifestPath();

// The files of `bundle` whose owner or mode in its tar is not what the unit
// installs them with (root:root, and the installer's program mode for a file
// packed executable for anyone, else its data mode), whatever the tar says:
// one line each, "PATH: packed as UID:GID MODE, installed as root:root MODE".
// None for a bundle that does not unpack (CheckBundle says why).
std::vector<std::string> BundleOwnerNotes(const std::string &bundle);

// What the unit would refuse, or fail on, in `bundle` (the bytes of the
// file `name`): not a gzip tar, no manifest, a manifest that does not hold
// (a line sha256sum -c or the installer cannot read, a listed file missing
// or of another digest, a file listed in no line), a program of the unit's
// package missing, or a program that is not a static 32-bit ARM executable
// (unless `anyPrograms`, for the simulated board, whose programs are this
// machine's). Empty when none, else the reason, naming the file and the
// member.
std::string CheckBundle(const std::string &bundle, const std::string &name, bool anyPrograms);

// Why `elf` is not a program the unit runs (a static 32-bit little-endian
// ARM executable: no interpreter, no shared library needed); empty when it is.
std::string ProgramProblem(const std::string &elf);

}  // namespace vou

#endif

// SPDX-License-Identifier: LicenseRef-vou-board
// The host tool's commands that need no link to a unit: keygen, pack and
// verify of signed update archives (the format is archive_check.h's).
#ifndef VOU_HOST_SIGNING_H
#define VOU_HOST_SIGNING_H

#include <string>
#include <vector>

namespace vou {

// Runs `cmd` when it is one of these commands and returns its exit code;
// -1 when `cmd` is not one of them. `force`: pack packs an image that is
// not a U-Boot image and a script without a "#!" line (as does pack --force).
int RunOfflineCommand(const std::string &cmd, char **args, int nargs, bool force = false);
// Whether `cmd` is one of them (they read options of their own).
bool IsOfflineCommand(const std::string &cmd);

// Usage lines of these commands, for --help.
extern const char kOfflineUsage[];

// Writes a new Ed25519 key pair: the private key (PKCS#8 PEM, mode 0600) and
// its public key (PEM). Refuses to overwrite either file. Empty on success,
// else the reason.
std::string GenerateKeyPair(const std::string &privatePath, const std::string &publicPath);

// Writes the update archive: the image and the script under the names an
// install looks for, and, with a private key, sha256sums and its signature.
// Unless `force`, an image that is not a U-Boot image (precheck.h) or a
// script without a "#!" line is refused, naming the file. Empty on success,
// else the reason.
std::string PackArchive(const std::string &out, const std::string &image, const std::string &script,
                        const std::string &privateKeyPath, bool force = false);

// The same, with a finishing script that installs the unit bundle (the
// file `bundle`, scripts/bundle.sh) and restarts the update service. A
// bundle the unit would refuse is refused first (CheckBundle in bundle.h;
// `anyPrograms` for the simulated board's), and nothing is written. With
// `notes`, the files whose owner or mode the unit sets otherwise than the
// bundle's tar gives them (BundleOwnerNotes in bundle.h) are added to it.
std::string PackBundleArchive(const std::string &out, const std::string &image, const std::string &bundle,
                              const std::string &privateKeyPath, bool anyPrograms = false, bool force = false,
                              std::vector<std::string> *notes = nullptr);

// Checks the archive against the public key file; empty when it is
// correctly signed by it, else the reason.
std::string VerifyArchive(const std::string &archive, const std::string &publicKeyPath);

}  // namespace vou

#endif

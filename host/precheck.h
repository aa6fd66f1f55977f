// SPDX-License-Identifier: LicenseRef-vou-board
// What the host tool checks in an update archive, and in pack's inputs,
// before anything is sent or written: the archive is a gzip tar of the
// members an install takes and nothing a unit refuses, its image a U-Boot
// legacy image whose header and data checks hold, its finishing script a
// script. --force sends or packs it all the same.
#ifndef VOU_HOST_PRECHECK_H
#define VOU_HOST_PRECHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vou {

// The U-Boot legacy image header: 64 bytes, every number big-endian.
constexpr uint32_t kUImageMagic = 0x27051956;
constexpr size_t kUImageHeaderLen = 64;
// The fields the checks read (the header CRC is computed with its own field
// zeroed); the others are time, load address, entry point, OS, architecture,
// type, compression and a 32-byte name.
constexpr size_t kUImageMagicAt = 0, kUImageHeaderCrcAt = 4, kUImageDataSizeAt = 12, kUImageDataCrcAt = 24;

// Reads an image piece by piece (as an archive walk hands it out) and
// judges it at the end: magic, header CRC-32, the data size the header
// gives, data CRC-32. Bytes after the data (flash padding) are allowed.
class UImageCheck {
public:
    void Feed(const uint8_t *data, size_t len);
    // Empty when the image holds, else what is wrong with it.
    std::string Verdict() const;
    // Whether the first bytes are the U-Boot magic (a swapped argument).
    bool HasMagic() const;

private:
    uint8_t header_[kUImageHeaderLen] = {};
    uint64_t seen_ = 0;
    uint64_t dataSize_ = 0;   // from the header, once it is complete
    unsigned long crc_ = 0;  // of the data bytes seen so far
};

// Why `image` (the whole file) is not a U-Boot legacy image, or empty.
std::string UImageProblem(const std::string &image);

// Whether `bytes` begin with the U-Boot magic.
bool StartsAsUImage(const std::string &bytes);

// Whether an image and a script given the other way round explain what is
// wrong: the image no U-Boot image, and it a script or the script one, the
// script no script.
bool LookSwapped(const std::string &image, const std::string &script);

// Why `script` is not a finishing script (no "#!" line), or empty.
std::string ScriptProblem(const std::string &script);

// Whether the archive carries the signing members.
enum class Signing { kUnsigned, kSigned };

struct ArchiveVerdict {
    std::string problem;  // empty: nothing a unit would refuse was found
    Signing signing = Signing::kUnsigned;
};

// The check of the archive at `path` before a push: its bytes are read
// from the file (the push reads them again to send them).
ArchiveVerdict CheckArchiveForPush(const std::string &path);

// A line saying whether the archive is signed, printed before it is sent.
std::string SigningLine(Signing signing);

// What a finish answered with F2 can still mean for an archive of this
// signing: the causes that remain, and what to do about each.
std::string NoArchiveCauses(Signing signing);

// The hint a refusal ends with: the option that sends or packs it anyway.
extern const char kForceHint[];

}  // namespace vou

#endif

// SPDX-License-Identifier: LicenseRef-vou-board
// Recording frames into a capture (pcap.h): a link that records every frame
// the tool sends and receives, and the tap, which joins two serial devices,
// forwards their bytes both ways unchanged and records both directions.
#ifndef VOU_HOST_TAP_H
#define VOU_HOST_TAP_H

#include <memory>
#include <string>

#include "pcap.h"
#include "updater.h"

namespace vou {

// Wraps `inner`: frames sent are recorded as sent, bytes received as
// received (split into frames on a serial link, a datagram a record on UDP),
// broken ones as they came. `writer` outlives the link.
std::unique_ptr<Link> RecordLink(std::unique_ptr<Link> inner, PcapWriter &writer, CapLink kind);

struct TapCounts {
    uint64_t bytes[2] = {0, 0};   // forwarded A to B, B to A
    uint64_t frames[2] = {0, 0};  // records of whole frames with both checks holding
    uint64_t broken[2] = {0, 0};  // other records: bad frame check, bytes of no frame, cut short
};

// Forwards between two non-blocking descriptors until `stopFd` becomes
// readable (or a device fails), recording into `writer`; A to B is recorded
// as sent, B to A as received. kExitOk, or kExitLink with a message naming
// the device, the step and the errno in `error`.
int TapLoop(int fdA, const std::string &nameA, int fdB, const std::string &nameB, int stopFd, PcapWriter &writer,
            TapCounts &counts, std::string &error);

// The tap command: opens both devices raw 115200 8N1 and the capture, runs
// until SIGINT or SIGTERM, and leaves a complete file. Returns the exit code.
int RunTap(const std::string &deviceA, const std::string &deviceB, const std::string &pcapPath);

}  // namespace vou

#endif

// Protocol frames for the tests, built by libcommon itself.
#ifndef VOU_TEST_FRAMES_H
#define VOU_TEST_FRAMES_H

#include <cstdint>

#include "libcommon.h"
#include "test_bytes.h"

namespace testframes {

// The frame of head and payload at its own length; empty when the library
// refuses to build it.
inline testbytes::Bytes BuildFrame(const ProSendHeader &head, const testbytes::Bytes &payload)
{
    testbytes::Bytes frame(payload.size() + PRO_MIN_FRAME_LEN);
    const int len = Vex_Frame_Build(&head, payload.data(), static_cast<uint32_t>(payload.size()), frame.data(),
                                    static_cast<uint32_t>(frame.size()));
    frame.resize(static_cast<size_t>(len > 0 ? len : 0));
    return frame;
}

}  // namespace testframes

#endif

// Code_Hex and Decode_Hex on any bytes, any output size and any special
// bytes. Checked: encoding succeeds exactly when the output has room for
// 2 + n + (special bytes) and then holds no unescaped special byte between
// head and tail; decoding it gives the input back; decoding any bytes never
// reports more than the output holds. Exact-size heap buffers let ASan see
// any access past them.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "framing.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const uint8_t head = fdp.ConsumeIntegral<uint8_t>();
    const uint8_t tail = fdp.ConsumeIntegral<uint8_t>();
    const uint8_t esc = fdp.ConsumeIntegral<uint8_t>();
    const uint32_t slack = fdp.ConsumeIntegralInRange<uint32_t>(0, 8);
    const bool shortOut = fdp.ConsumeBool();
    const std::vector<uint8_t> x = fdp.ConsumeRemainingBytes<uint8_t>();
    const auto n = static_cast<uint32_t>(x.size());
    const bool distinct = head != tail && head != esc && tail != esc;
    const auto special = [&](uint8_t b) { return b == head || b == tail || b == esc; };

    std::unique_ptr<uint8_t[]> in(new uint8_t[n]);
    std::copy(x.begin(), x.end(), in.get());

    // Encode into a buffer around the size needed.
    const auto need = 2 + n + static_cast<uint32_t>(std::count_if(x.begin(), x.end(), special));
    const uint32_t encSize = shortOut ? (need > slack ? need - slack : 0) : need + slack;
    std::unique_ptr<uint8_t[]> enc(new uint8_t[encSize]);
    uint32_t encLen = 0xDEADBEEF;
    const HexCodeParam pe{enc.get(), &encLen, encSize, in.get(), n, head, tail, esc};
    const int rcEnc = Code_Hex(&pe);
    FUZZ_CHECK(rcEnc == (need <= encSize ? 0 : -1));
    if (rcEnc == 0) {
        FUZZ_CHECK(encLen == need && enc[0] == head && enc[encLen - 1] == tail);
        if (distinct) {
            for (uint32_t i = 1; i + 1 < encLen; ++i) {
                if (enc[i] == esc) {
                    FUZZ_CHECK(i + 2 < encLen && special(static_cast<uint8_t>(~enc[i + 1])));
                    ++i;
                } else {
                    FUZZ_CHECK(!special(enc[i]));
                }
            }
            std::unique_ptr<uint8_t[]> dec(new uint8_t[n]);
            uint32_t decLen = 0xDEADBEEF;
            const HexCodeParam pd{dec.get(), &decLen, n, enc.get(), encLen, head, tail, esc};
            FUZZ_CHECK(Decode_Hex(&pd) == 0);
            FUZZ_CHECK(decLen == n && std::equal(x.begin(), x.end(), dec.get()));
        }
    } else {
        FUZZ_CHECK(encLen == 0xDEADBEEF);
    }

    // Decode the raw bytes as if they were a received frame.
    const uint32_t decSize = shortOut ? (n > slack ? n - slack : 0) : n;
    std::unique_ptr<uint8_t[]> dec(new uint8_t[decSize]);
    uint32_t decLen = 0xDEADBEEF;
    const HexCodeParam pr{dec.get(), &decLen, decSize, in.get(), n, head, tail, esc};
    if (Decode_Hex(&pr) == 0) {
        FUZZ_CHECK(n >= 2 && x.front() == head && x.back() == tail);
        FUZZ_CHECK(decLen <= decSize && decLen <= n - 2);
    } else {
        FUZZ_CHECK(decLen == 0xDEADBEEF);
    }
    return 0;
}

// Frame capture throughput beside its natural bound, and the frame check CRC
// beside Boost.CRC, measured side by side in one run; the ratios are printed
// at the end (medians over the repetitions).
//
//   capture  : a long stream of valid 1000-byte frames handed to Vex_Frame_Cap
//              in 4096-byte pieces, every frame taken out;
//   bound    : memcpy of each frame plus CalCrc16 over it, the least any
//              capture must do with those bytes;
//   CalCrc16 : 1000 bytes, beside boost::crc_optimal KERMIT (same polynomial,
//              reflection and step count).
#include <benchmark/benchmark.h>

#include <boost/crc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "frame.h"

namespace {

constexpr uint32_t kFrameLen = 1000;
constexpr uint32_t kFrames = 4096;  // about 4 MB, beyond the caches
// Not a multiple of kFrameLen, so pieces cut through frames: the first holds four whole frames and
// 96 bytes of the fifth. The whole stream, 4096 * 1000 bytes, is exactly 1000 pieces.
constexpr uint32_t kPiece = 4096;

// Built once, on the first call, and shared by all the benchmarks. The fixed seed gives the same
// bytes in each run.
const std::vector<uint8_t> &Stream()
{
    static const std::vector<uint8_t> stream = [] {
        std::vector<uint8_t> s(static_cast<size_t>(kFrames) * kFrameLen);
        std::mt19937 rng(1);
        // Sized so that a built frame fills exactly kFrameLen bytes: frame i starts at i *
        // kFrameLen, with no gap before the next.
        std::vector<uint8_t> payload(kFrameLen - PRO_MIN_FRAME_LEN);
        const ProSendHeader head{13, 14, 2, 9, 16, 0, 0};
        for (uint32_t i = 0; i < kFrames; ++i) {
            for (auto &b : payload) {
                b = static_cast<uint8_t>(rng());
            }
            Vex_Frame_Build(&head, payload.data(), static_cast<uint32_t>(payload.size()),
                            s.data() + static_cast<size_t>(i) * kFrameLen, kFrameLen);
        }
        return s;
    }();
    return stream;
}

void BM_Capture(benchmark::State &state)
{
    const auto &stream = Stream();
    std::vector<uint8_t> out(PRO_MAX_FRAME_LEN);
    uint32_t outLen = 0;
    uint32_t inPos = 0;
    // Holds pointers to the locals above, which must outlive it. One capture serves the whole run,
    // because a frame cut by the end of a piece is completed from the next piece.
    FrameCapture cap{};
    cap.pucOut = out.data();
    cap.pulOutLen = &outLen;
    cap.ulOutSize = static_cast<uint32_t>(out.size());
    cap.pulInPos = &inPos;
    uint64_t frames = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kPiece) {
            cap.pucIn = stream.data() + at;
            cap.ulInLen = static_cast<uint32_t>(std::min<size_t>(kPiece, stream.size() - at));
            // The position counts within the current piece, so it restarts with each new pucIn.
            inPos = 0;
            // Repeated because one piece completes several frames; a nonzero result moves on to
            // the next piece.
            while (Vex_Frame_Cap(&cap) == 0) {
                benchmark::DoNotOptimize(out[outLen - 1]);
                ++frames;
            }
        }
    }
    // The stream ends on a frame boundary, so each pass must yield exactly kFrames. A run marked
    // with an error is left out of the medians.
    if (frames != static_cast<uint64_t>(state.iterations()) * kFrames) {
        state.SkipWithError("frames lost");
    }
    // Produces the bytes_per_second counter that RatioReporter collects; without it no ratio could
    // be printed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_MemcpyCrc16Bound(benchmark::State &state)
{
    const auto &stream = Stream();
    std::vector<uint8_t> out(PRO_MAX_FRAME_LEN);
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kFrameLen) {
            std::memcpy(out.data(), stream.data() + at, kFrameLen);
            benchmark::DoNotOptimize(CalCrc16(PRO_CRC16_START, out.data(), kFrameLen - 2));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_CalCrc16(benchmark::State &state)
{
    const uint8_t *data = Stream().data();
    for (auto _ : state) {
        // Starts from 0 to match the initial remainder given to boost::crc_optimal, the third
        // template argument in BM_BoostKermit.
        benchmark::DoNotOptimize(CalCrc16(0, data, kFrameLen));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameLen));
}

void BM_BoostKermit(benchmark::State &state)
{
    const uint8_t *data = Stream().data();
    for (auto _ : state) {
        // A new object for each pass, since process_bytes would otherwise continue from the
        // previous remainder.
        boost::crc_optimal<16, 0x1021, 0, 0, true, true> crc;
        crc.process_bytes(data, kFrameLen);
        benchmark::DoNotOptimize(crc.checksum());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameLen));
}

BENCHMARK(BM_Capture)->Repetitions(5);
BENCHMARK(BM_MemcpyCrc16Bound)->Repetitions(5);
BENCHMARK(BM_CalCrc16)->Repetitions(5);
BENCHMARK(BM_BoostKermit)->Repetitions(5);

// Keeps each repetition's throughput to print the ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &r : runs) {
            const auto it = r.counters.find("bytes_per_second");
            // Repetitions also produce aggregate rows (mean, median and so on); only the single
            // measured runs may enter the medians.
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && it != r.counters.end()) {
                // function_name is the bare name without the repetition suffix, so it matches the
                // strings main passes to Median.
                m_rates[r.run_name.function_name].push_back(it->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Returns 0 when no run was kept under the name, for example when a filter excluded it; main
    // tests for that before dividing.
    double Median(const std::string &name)
    {
        // A copy, so sorting leaves the stored order alone.
        auto v = m_rates[name];
        if (v.empty()) {
            return 0;
        }
        std::sort(v.begin(), v.end());
        // With five repetitions this is index 2, the middle value; an even count would give the
        // upper of the two middle ones.
        return v[v.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> m_rates;
};

}  // namespace

int main(int argc, char **argv)
{
    {
        // The benchmark compares like with like: both CRCs agree from start 0.
        boost::crc_optimal<16, 0x1021, 0, 0, true, true> kermit;
        // This first call to Stream() also builds the data before any timing begins.
        kermit.process_bytes(Stream().data(), kFrameLen);
        if (kermit.checksum() != CalCrc16(0, Stream().data(), kFrameLen)) {
            std::fprintf(stderr, "CalCrc16 and Boost KERMIT disagree\n");
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The reporter passed here replaces the default console one; it still prints the usual table
    // through its base class.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double capture = reporter.Median("BM_Capture");
    const double bound = reporter.Median("BM_MemcpyCrc16Bound");
    const double crc = reporter.Median("BM_CalCrc16");
    const double boost = reporter.Median("BM_BoostKermit");
    if (bound > 0 && capture > 0) {
        // The goal is only printed: a lower ratio does not change the exit status.
        std::printf("capture %.0f MB/s, memcpy+CalCrc16 %.0f MB/s (MB = 10^6 bytes): ratio %.2f (goal >= 0.80)\n", capture / 1e6,
                    bound / 1e6, capture / bound);
    }
    if (boost > 0 && crc > 0) {
        std::printf("CalCrc16 %.0f MB/s, Boost KERMIT %.0f MB/s: ratio %.2f\n", crc / 1e6, boost / 1e6,
                    crc / boost);
    }
    return 0;
}

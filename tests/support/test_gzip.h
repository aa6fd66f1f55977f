// SPDX-License-Identifier: LicenseRef-vou-board
// Gzip members made in the test with zlib, for archives a test forges
// itself: the data, and whatever a gzip header may carry.
#ifndef VOU_TEST_GZIP_H
#define VOU_TEST_GZIP_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace testgzip {

// What goes into the gzip header besides the data: a level, and the
// optional name, comment and extra fields (with a header CRC when any is set).
struct GzOptions {
    int level = 9;
    std::string fileName, comment, extra;
};

// One gzip member of `data`.
inline std::string Gzip(const std::string &data, const GzOptions &o = {})
{
    z_stream zs{};
    if (deflateInit2(&zs, o.level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ADD_FAILURE() << "deflateInit2";
        return {};
    }
    gz_header gh{};
    std::string name = o.fileName, comment = o.comment, extra = o.extra;
    if (!name.empty() || !comment.empty() || !extra.empty()) {
        gh.name = name.empty() ? Z_NULL : reinterpret_cast<Bytef *>(name.data());
        gh.comment = comment.empty() ? Z_NULL : reinterpret_cast<Bytef *>(comment.data());
        gh.extra = extra.empty() ? Z_NULL : reinterpret_cast<Bytef *>(extra.data());
        gh.extra_len = static_cast<uInt>(extra.size());
        gh.hcrc = 1;
        deflateSetHeader(&zs, &gh);
    }
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace testgzip

#endif

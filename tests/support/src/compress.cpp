/*
 * Compresses test data with zlib or zstd, turning each input part into a complete gzip member or
 * zstd frame of its own and joining them in order. Several parts therefore give a decoder
 * concatenated streams to handle, and an empty list gives an empty string.
 */
#include <velk_test/compress.hpp>

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace velk_test {

std::string gzip(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        z_stream z{};
        // Adding 16 to the window size of 15 makes zlib write a gzip wrapper instead of its own.
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
        // Sized for the worst case, because a single Z_FINISH call has to end the stream.
        std::string member(deflateBound(&z, static_cast<uLong>(part.size())) + 32, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
        z.avail_in = static_cast<uInt>(part.size());
        z.next_out = reinterpret_cast<Bytef*>(member.data());
        z.avail_out = static_cast<uInt>(member.size());
        const int end = deflate(&z, Z_FINISH);
        member.resize(z.total_out);
        deflateEnd(&z);
        if (end != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
        out += member;
    }
    return out;
}

std::string zstd(const std::vector<std::string>& parts) {
    std::string out;
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Stays set on the context, so each frame ends with a content checksum.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    for (const auto& part : parts) {
        std::string frame(ZSTD_compressBound(part.size()), '\0');
        const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), part.data(), part.size());
        if (ZSTD_isError(n)) {
            ZSTD_freeCCtx(cctx);
            throw std::runtime_error(ZSTD_getErrorName(n));
        }
        out += frame.substr(0, n);
    }
    ZSTD_freeCCtx(cctx);
    return out;
}

}  // namespace velk_test

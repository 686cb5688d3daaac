/*
 * Base64 with '=' padding, CRC-32 through zlib, SHA-256 through OpenSSL's EVP digest API, and
 * lowercase hex output. Sha256 keeps one EVP context for its lifetime, and finish() re-initialises
 * it, so a single object can hash several messages in turn; digest() and hex() are one-shot
 * wrappers over the same path, and finishHex() and hex() format the 32-byte result with toHex().
 */
#include "common/codec.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <stdexcept>

namespace kvd {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int base64Value(char c) {
    return b64Value(c);
}

std::string base64Encode(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    // Every 3 input bytes become 4 characters, with a partial group rounded up to a full one; for
    // example, len 4 reserves 8.
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Packs three bytes into 24 bits, then emits four 6-bit indices from the most significant
        // bits down.
        const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One leftover byte gives two characters and "=="; for example, 0x4D gives v = 0x4D0000,
    // indices 19 and 16, so "TQ==". Two leftover bytes give three characters and one "=".
    if (len - i == 1) {
        const uint32_t v = p[i] << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (len - i == 2) {
        const uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    // Only complete, padded quads are accepted; an empty text decodes to an empty vector.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' counts as padding only in the final quad at position 2 or 3, so "A=AA" is
            // rejected as a bad character and "AA=A" as data after padding.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return std::nullopt;  // data after padding
            v[k] = b64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // With one '=' the last byte of the group is dropped, and with two the last two are
        // dropped.
        const uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<uint8_t>(w >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

// The caller passes the running CRC in, so a large buffer can be processed in pieces.
uint32_t crc32Update(uint32_t crc, const void* data, size_t len) {
    // zlib's CRC-32 is the same polynomial and conditioning, several times
    // faster than a byte table: a pull group is 256 KiB.
    return static_cast<uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), len));
}

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    // Construction throws rather than leaving an object whose context cannot hash.
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 init failed");
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(impl_->ctx);
}

void Sha256::update(const void* data, size_t len) {
    // A zero-length update is skipped entirely, so a null data pointer with len 0 never reaches
    // OpenSSL.
    if (len) EVP_DigestUpdate(impl_->ctx, data, len);
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(impl_->ctx, out.data(), &n);
    // Resets the context so the next update() starts a new message.
    EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
    return out;
}

std::string Sha256::finishHex() {
    auto d = finish();
    return toHex(d.data(), d.size());
}

std::array<uint8_t, 32> Sha256::digest(const void* data, size_t len) {
    Sha256 h;
    h.update(data, len);
    return h.finish();
}

std::string Sha256::hex(const void* data, size_t len) {
    auto d = digest(data, len);
    return toHex(d.data(), d.size());
}

std::string toHex(const uint8_t* data, size_t len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High nibble first, so 0xA5 becomes "a5".
        s += kHex[data[i] >> 4];
        s += kHex[data[i] & 15];
    }
    return s;
}

}  // namespace kvd

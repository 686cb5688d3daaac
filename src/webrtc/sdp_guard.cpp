/*
 * Holds the string-level checks and edits for SDP text, ICE candidates and TURN URLs, plus one
 * small stateful limiter. The guards only inspect their input and return a verdict. The rewrites
 * take the SDP by value and return an edited copy, or the input unchanged when the section or line
 * they need is absent. Line-based work splits on '\n' and drops or keeps a trailing '\r',
 * following the input's own terminator. OfferResendLimiter keeps its state between calls and
 * compares each nowMs with the times of earlier calls.
 */
#include "webrtc/sdp_guard.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kvd {

namespace {

// Compares byte by byte, ignoring case; the unsigned char cast keeps tolower defined for bytes
// above 127. An empty needle matches at the start, so the result is true for any non-empty hay.
bool containsNoCase(std::string_view hay, std::string_view needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
    return it != hay.end();
}

// The next search starts after the inserted text, so a replacement that itself contains `from` is
// not matched again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

}  // namespace

std::optional<std::string> answerRejectReason(std::string_view sdp) {
    if (sdp.empty()) return "empty";
    if (sdp.size() > kMaxAnswerSdpBytes) return "too_large";
    // Only the presence of a fingerprint attribute is checked, anywhere in the text and in any
    // case; its value is not parsed.
    if (!containsNoCase(sdp, "fingerprint:")) return "no_fingerprint";
    return std::nullopt;
}

bool remoteCandidatePassesGuard(std::string_view candidate) {
    if (candidate.empty() || candidate.size() > kMaxCandidateBytes) return false;
    std::string_view body = candidate;
    // The optional prefix is dropped before counting. For example, 'candidate:1 1 udp 100 h 9 typ
    // host' yields eight tokens: foundation, component, transport, priority, address, port, 'typ'
    // and the type.
    if (body.substr(0, 10) == "candidate:") body.remove_prefix(10);
    size_t tokens = 0;
    bool inToken = false;
    for (char c : body) {
        const bool sep = c == ' ' || c == '\t';
        // A token starts at each non-separator that follows a separator or the start of the text,
        // so a run of spaces or tabs counts as one gap.
        if (!sep && !inToken) ++tokens;
        inToken = !sep;
    }
    // ' typ ' is matched with spaces on both sides, so the word is not found inside another token.
    return tokens >= 8 && candidate.find(" typ ") != std::string_view::npos;
}

bool turnUrlPassesGuard(std::string_view url) {
    std::string_view rest;
    if (url.substr(0, 6) == "turns:")
        rest = url.substr(6);
    else if (url.substr(0, 5) == "turn:")
        rest = url.substr(5);
    else
        return false;
    if (rest.empty()) return false;
    // Query parameters such as '?transport=udp' are cut off before host and port are checked; a
    // URL made only of '?…' has an empty host part and fails.
    const std::string_view hostPort = rest.substr(0, rest.find('?'));
    if (hostPort.empty()) return false;
    // The last colon separates host from port; a host with no colon at all passes.
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view host = hostPort.substr(0, colon);
    const std::string_view port = hostPort.substr(colon + 1);
    // Allowing at most five digits keeps the value inside uint32_t before the 1..65535 check,
    // which then rejects both '0' and '65536'.
    if (host.empty() || port.empty() || port.size() > 5) return false;
    uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::string rewriteZeroPorts(std::string sdp) {
    // The trailing space limits each match to a port that is exactly 0, so 'm=video 05 …' is left
    // as it is.
    replaceAll(sdp, "m=video 0 ", "m=video 9 ");
    replaceAll(sdp, "m=audio 0 ", "m=audio 9 ");
    replaceAll(sdp, "m=application 0 ", "m=application 9 ");
    return sdp;
}

std::string insertVideoBitrate(std::string sdp, uint32_t kbps) {
    // A bitrate of zero leaves the SDP unchanged.
    if (kbps == 0) return sdp;
    // Split into lines keeping their terminators.
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < sdp.size();) {
        size_t nl = sdp.find('\n', pos);
        size_t end = nl == std::string::npos ? sdp.size() : nl + 1;
        lines.emplace_back(sdp.substr(pos, end - pos));
        pos = end;
    }
    // The added line takes CRLF if any line of the input uses CRLF, and LF otherwise.
    const std::string eol = sdp.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string bLine = "b=AS:" + std::to_string(kbps) + eol;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("m=video", 0) != 0) continue;
        // end becomes the index of the next m= line, or lines.size(), which bounds the video
        // section.
        size_t end = i + 1;
        while (end < lines.size() && lines[end].rfind("m=", 0) != 0) ++end;
        size_t insertAt = i + 1;
        bool hasAs = false;
        for (size_t j = i + 1; j < end; ++j) {
            // insertAt moves past the last c= line of the section; with no c= line, b=AS goes
            // right after m=. For lines m=video, c=IN…, a=rtpmap… starting at index i, the line is
            // inserted at i+2.
            if (lines[j].rfind("c=", 0) == 0) insertAt = j + 1;
            if (lines[j].rfind("b=AS:", 0) == 0) hasAs = true;
        }
        if (!hasAs) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), bLine);
        // Only the first m=video section is considered, whether or not a line was inserted.
        break;
    }
    std::string out;
    out.reserve(sdp.size() + bLine.size());
    for (auto& l : lines) out += l;
    return out;
}

std::string insertSctpMaxMessageSize(std::string sdp, uint64_t bytes) {
    // A max-message-size line anywhere in the SDP suppresses the insertion, not only one in the
    // application section.
    if (sdp.find("a=max-message-size:") != std::string::npos) return sdp;
    const size_t port = sdp.find("a=sctp-port:");
    if (port == std::string::npos) return sdp;
    // When the sctp-port line is the last line and has no newline, the SDP is returned unchanged.
    const size_t nl = sdp.find('\n', port);
    if (nl == std::string::npos) return sdp;
    const std::string eol = nl > 0 && sdp[nl - 1] == '\r' ? "\r\n" : "\n";
    sdp.insert(nl + 1, "a=max-message-size:" + std::to_string(bytes) + eol);
    return sdp;
}

size_t countMediaSections(std::string_view sdp) {
    // A section at the very start counts as one; each later section is found as '\n' followed by
    // 'm='. 'v=0\r\nm=audio …\r\nm=video …' gives 2.
    size_t n = sdp.substr(0, 2) == "m=" ? 1 : 0;
    for (size_t pos = sdp.find("\nm="); pos != std::string_view::npos;
         pos = sdp.find("\nm=", pos + 1))
        ++n;
    return n;
}

std::optional<int> videoExtensionId(std::string_view sdp, std::string_view uri) {
    bool inVideo = false, seenVideo = false;
    for (size_t pos = 0; pos < sdp.size();) {
        size_t end = sdp.find('\n', pos);
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.rfind("m=", 0) == 0) {
            if (seenVideo) break;  // only the first video section counts
            inVideo = seenVideo = line.rfind("m=video ", 0) == 0;
            continue;
        }
        constexpr std::string_view kExtmap = "a=extmap:";
        if (!inVideo || line.rfind(kExtmap, 0) != 0) continue;
        line.remove_prefix(kExtmap.size());
        int id = 0;
        size_t k = 0;
        // At most four digits are read, so an id such as 10000 stops early and then fails the
        // space check; the 1..255 test rejects 0 and every id from 256 to 9999.
        while (k < line.size() && k < 4 && line[k] >= '0' && line[k] <= '9')
            id = id * 10 + (line[k++] - '0');
        if (k == 0 || id < 1 || id > 255) continue;
        // In 'a=extmap:5/sendonly uri' the direction is skipped up to the space, and the id stays
        // 5.
        if (k < line.size() && line[k] == '/')  // a direction
            while (k < line.size() && line[k] != ' ') ++k;
        if (k >= line.size() || line[k] != ' ') continue;
        std::string_view rest = line.substr(k + 1);
        // Extension attributes may follow the URI.
        if (const size_t sp = rest.find(' '); sp != std::string_view::npos)
            rest = rest.substr(0, sp);
        if (rest == uri) return id;
    }
    return std::nullopt;
}

bool OfferResendLimiter::allow(int64_t nowMs) {
    // A gap of more than 120 s since the previous call, allowed or not, starts a new series,
    // clearing both the count and the 30 s spacing.
    if (lastSeenMs_ >= 0 && nowMs - lastSeenMs_ > 120000) {
        allowedCount_ = 0;
        lastAllowedMs_ = -1;
    }
    lastSeenMs_ = nowMs;
    // A refused call still updates lastSeenMs_ but not lastAllowedMs_. For example, allowed at 0,
    // asked at 20000 and refused, asked at 31000 and allowed, because 31000 − 0 ≥ 30000.
    if (lastAllowedMs_ >= 0 && nowMs - lastAllowedMs_ < 30000) return false;
    if (allowedCount_ >= 10) return false;
    lastAllowedMs_ = nowMs;
    ++allowedCount_;
    return true;
}

}  // namespace kvd

// The log-line check of every fuzz target: RFC 8259 syntax and UTF-8, the
// rules the JSON library's own accept() applies, written out so that it
// allocates nothing. This file is built without the fuzzer's coverage
// instrumentation (fuzz/CMakeLists.txt): it is the harness's judge, not code
// under test. With the library's accept() the check took a third to two
// thirds of a run: its lexer builds every token in a std::string, and those
// template instances are shared with (and taken from) the instrumented files,
// so every byte of every line went through the traced comparisons. It still
// runs under ASan and UBSan.
#include "line_check.h"

#include <cstdint>

namespace kvd::fuzz {

namespace {

class Checker {
  public:
    Checker(const unsigned char* p, const unsigned char* end) : p_(p), end_(end) {}

    bool line() {
        space();
        if (p_ == end_ || *p_ != '{' || !value(0)) return false;
        space();
        return p_ == end_;
    }

  private:
    // Log lines are flat; anything deeper is not ours.
    static constexpr int kMaxDepth = 64;

    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
    }
    bool eat(char c) {
        if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
        ++p_;
        return true;
    }
    bool word(const char* w) {
        for (; *w; ++w)
            if (!eat(*w)) return false;
        return true;
    }

    bool value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"':
                return string();
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }

    bool object(int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;
        space();
        if (eat('}')) return true;
        for (;;) {
            space();
            if (p_ == end_ || *p_ != '"' || !string()) return false;
            space();
            if (!eat(':')) return false;
            space();
            if (!value(depth)) return false;
            space();
            if (eat('}')) return true;
            if (!eat(',')) return false;
        }
    }

    bool array(int depth) {
        if (depth > kMaxDepth) return false;
        ++p_;
        space();
        if (eat(']')) return true;
        for (;;) {
            space();
            if (!value(depth)) return false;
            space();
            if (eat(']')) return true;
            if (!eat(',')) return false;
        }
    }

    bool digits() {
        const unsigned char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    bool number() {
        eat('-');
        if (eat('0')) {
            // no leading zeros
        } else if (p_ == end_ || *p_ < '1' || *p_ > '9' || !digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }

    int hex4() {
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return -1;
            const unsigned char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return -1;
        }
        return v;
    }

    bool escape() {
        if (p_ == end_) return false;
        const unsigned char c = *p_++;
        switch (c) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return true;
            case 'u': {
                const int u = hex4();
                if (u < 0) return false;
                if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a lone low surrogate
                if (u >= 0xD800 && u <= 0xDBFF) {              // must pair with a low one
                    if (!eat('\\') || !eat('u')) return false;
                    const int low = hex4();
                    return low >= 0xDC00 && low <= 0xDFFF;
                }
                return true;
            }
            default:
                return false;
        }
    }

    // One UTF-8 sequence after its lead byte `c`: no overlong forms, no
    // surrogates, nothing above U+10FFFF.
    bool utf8(unsigned char c) {
        int more;
        uint32_t cp, min;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        for (int i = 0; i < more; ++i) {
            if (p_ == end_ || (*p_ & 0xC0) != 0x80) return false;
            cp = cp << 6 | (*p_++ & 0x3F);
        }
        return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }

    bool string() {
        ++p_;  // the opening quote
        while (p_ != end_) {
            const unsigned char c = *p_++;
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c >= 0x80 && !utf8(c)) {
                return false;
            }
        }
        return false;
    }

    const unsigned char* p_;
    const unsigned char* end_;
};

}  // namespace

bool isOneJsonObject(const char* line, size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(line);
    return Checker(p, p + size).line();
}

}  // namespace kvd::fuzz

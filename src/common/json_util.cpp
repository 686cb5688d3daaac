/*
 * Helpers for JSON text. They escape string content and dump with invalid UTF-8 replaced instead
 * of throwing. A cheap bracket-depth pre-scan runs before either parse variant, so that deeply
 * nested input is refused before the library parses it. They also repair invalid UTF-8 and provide
 * typed member getters. Each getter returns nullopt or nullptr when the value is not an object,
 * the key is missing, or the member has the wrong type.
 */
#include "common/json_util.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace kvd {

std::string escapeJsonString(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
    // Every log line passes through here: copy runs of plain bytes at once.
    size_t i = 0;
    while (i < s.size()) {
        size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
        out.append(s.data() + i, run - i);
        // The run reached the end with no byte left to escape.
        if (run == s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[run]);
        i = run + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
        }
    }
    return out;
}

std::string dumpJson(const Json& j) {
    // Compact output; invalid UTF-8 inside strings is replaced instead of making dump() throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Counts '{' and '[' outside strings, skipping the character after each backslash inside them. It
// does not check syntax, so "[[" with limit 1 returns false while "[" alone passes.
bool jsonDepthWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string jsonDepthError(int limit) {
    return "nesting deeper than " + std::to_string(limit) + " levels";
}

std::optional<Json> parseJson(std::string_view text) {
    // Non-throwing parse: any syntax error, or nesting beyond the default limit, gives nullopt
    // with no reason.
    if (!jsonDepthWithin(text)) return std::nullopt;
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Same checks as the overload above, but it reports why: either the depth message or the library
// exception's what() text.
std::optional<Json> parseJson(std::string_view text, std::string& error, int depthLimit) {
    if (!jsonDepthWithin(text, depthLimit)) {
        error = jsonDepthError(depthLimit);
        return std::nullopt;
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        error = e.what();
    }
    return std::nullopt;
}

std::string replaceInvalidUtf8(std::string_view s) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k) { return k < n && (byte(k) & 0xC0) == 0x80; };
    while (i < n) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            // Runs of ASCII, the usual case, are copied at once.
            size_t run = i + 1;
            while (run < n && byte(run) < 0x80) ++run;
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, leave len at 0 and are
        // always invalid.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        bool ok = len > 0;
        size_t k = 1;
        for (; ok && k < len; ++k) {
            if (!cont(i + k)) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // Rejects overlong forms, values above U+10FFFF and surrogates; for example, E0 80 80
        // decodes to cp 0, below min 0x800.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // One replacement per maximal invalid prefix.
            out += kReplacement;
            // A bad lead byte skips 1 byte. A truncated sequence skips the lead plus its valid
            // continuations: with E2 82 41 the loop stops at k = 2, so one replacement is emitted
            // and 'A' is copied next. A sequence rejected by the value check skips all len bytes.
            i += len > 0 ? std::max<size_t>(k, 1) : 1;
        }
    }
    return out;
}

namespace {
// The pointer refers into obj and stays valid only as long as obj is unchanged.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> jsonString(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<int64_t> jsonInt(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v || !v->is_number()) return std::nullopt;
    if (v->is_number_integer()) {
        // Unsigned values above INT64_MAX would wrap in get<int64_t>(), so they give nullopt.
        if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return std::nullopt;
        return v->get<int64_t>();
    }
    const double d = v->get<double>();
    // Out-of-range or NaN floating values must not reach an integer cast.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(d);
}

std::optional<double> jsonNumber(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    // Integer members are returned as double too, so values above 2^53 may lose precision.
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> jsonBool(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

const Json* jsonObject(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_object() ? v : nullptr;
}

const Json* jsonArray(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    return v && v->is_array() ? v : nullptr;
}

}  // namespace kvd

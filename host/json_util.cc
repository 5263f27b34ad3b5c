// Shared JSON helpers: bounded parsing with positioned errors, printable echoes.
#include "host/json_util.h"

#include <exception>

namespace {

// The deepest nesting of '[' and '{' outside strings.
size_t max_depth(std::string_view text)
{
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return deepest;
}

}  // namespace

int json_parse(std::string_view text, nlohmann::json *doc, std::string *err)
{
    if (max_depth(text) > HOST_JSON_MAX_DEPTH) {
        *err = "nested deeper than " + std::to_string(HOST_JSON_MAX_DEPTH) + " levels";
        return -1;
    }
    try {
        *doc = nlohmann::json::parse(text.begin(), text.end());
        return 0;
    } catch (const nlohmann::json::parse_error &e) {
        // e.byte counts from 1 and names the byte where parsing stopped.
        size_t stop = e.byte > 0 ? std::min<size_t>(e.byte - 1, text.size()) : 0;
        size_t line = 1;
        size_t col = 1;
        for (size_t i = 0; i < stop; i++) {
            if (text[i] == '\n') {
                line++;
                col = 1;
            } else {
                col++;
            }
        }
        // The library's text reads "[json.exception.parse_error.101] parse error at line L,
        // column C: <what>; last read: '<input>'". Only <what> is kept: the input it quotes may be
        // part of a key.
        std::string what = e.what();
        size_t from = what.find("column");
        from = from == std::string::npos ? std::string::npos : what.find(": ", from);
        what = from == std::string::npos ? "syntax error" : what.substr(from + 2);
        size_t cut = what.find("; last read");
        if (cut != std::string::npos) {
            what.resize(cut);
        }
        *err = "line " + std::to_string(line) + " column " + std::to_string(col) + ": " + json_printable(what);
        return -1;
    } catch (const std::exception &e) {
        *err = json_printable(e.what());
        return -1;
    }
}

std::string json_printable(std::string_view text)
{
    std::string s(text);
    for (char &c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return s;
}

std::string json_brief(const nlohmann::json &value, size_t max)
{
    std::string s = value.is_string() ? value.get<std::string>()
                                      : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (s.size() > max) {
        s.resize(max);
    }
    return json_printable(s);
}

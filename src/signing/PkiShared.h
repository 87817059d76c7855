#pragma once
// What both signing libraries (see PkiAbi.h) do alike, besides the SignBig
// hand-over: reading the store file and signing a whole file. Header only:
// the libraries share it, not the program.
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

namespace qvpki {

inline std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

inline std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads the store file's "key=value" lines ('#', ';' and '[' start lines
// that are passed over) and hands each to entry(key in lower case, value),
// which returns why a value is refused, or empty. Empty on success,
// otherwise why the file cannot be used. Keys a library does not know are
// left for later versions of the format.
template <class Entry>
std::string ReadStoreFile(const std::string& path, Entry&& entry) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "the store file " + path + " cannot be read";
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) return "line " + std::to_string(number) + " of the store file has no '='";
        if (std::string refused = entry(Lower(Trim(t.substr(0, eq))), Trim(t.substr(eq + 1))); !refused.empty())
            return refused;
    }
    return {};
}

// Signfile: the file at inPath signed by sign(text, length) (the signed text,
// empty when nothing was signed) into outPath. 1 when it was written, else 0.
template <class Sign>
int SignFile(const char* inPath, const char* outPath, Sign&& sign) {
    if (!inPath || !outPath) return 0;
    std::ifstream in(inPath, std::ios::binary);
    if (!in) return 0;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::string signedText = sign(text.data(), text.size());
    if (signedText.empty()) return 0;
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    out << signedText;
    return out.good() ? 1 : 0;
}

}  // namespace qvpki

// Fuzz target for vspreg's .reg import parser and its export lines. Two round trips:
//  - the input as a .reg file: when it parses, the steps written back as .reg text (export lines
//    for values) must parse to the same steps; when it does not, the error names a line that
//    exists, or the file is empty.
//  - the input as one value (type, name, data): its export line must parse back to the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/vspreg/reg_text.h"

namespace {

using vspreg::ImportStep;
using vspreg::Value;

const std::string kHeader = std::string(vspreg::kRegFileHeader) + "\n\n";

// The steps as a file; each value step lies in the section written just before it.
std::string writeSteps(const std::vector<ImportStep>& steps) {
    std::string text = kHeader;
    for (const auto& s : steps) {
        if (!s.value) {
            text += (s.deleteKey ? "[-" : "[") + s.key.full() + "]\n";
        } else if (s.deleteValue) {
            text +=
                (s.value->name.empty() ? std::string("@") : vspreg::quoted(s.value->name)) + "=-\n";
        } else {
            text += vspreg::exportLine(*s.value) + "\n";
        }
    }
    return text;
}

void checkFile(const std::string& text) {
    std::vector<ImportStep> steps;
    std::string error;
    if (!vspreg::parseRegFile(text, &steps, &error)) {
        if (error == "empty file") return;
        if (error.rfind("line ", 0) != 0) std::abort();
        const long line = std::strtol(error.c_str() + 5, nullptr, 10);
        std::size_t lines = 1;
        for (char c : text) lines += c == '\n';
        const bool wide = text.size() >= 2 && text[0] == '\xFF' && text[1] == '\xFE';
        if (line < 1 || (!wide && static_cast<std::size_t>(line) > lines)) std::abort();
        return;
    }
    std::vector<ImportStep> again;
    if (!vspreg::parseRegFile(writeSteps(steps), &again, &error) || again != steps) std::abort();
}

// type(4) name-length(1) name data. A name never holds a line break (a .reg line cannot) nor a
// NUL (the registry's names are C strings, and the parser refuses one).
void checkValue(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return;
    Value v;
    v.type = static_cast<DWORD>(data[0] | data[1] << 8 | data[2] << 16 |
                                static_cast<std::uint32_t>(data[3]) << 24);
    const std::size_t nameLength = data[4] < size - 5 ? data[4] : size - 5;
    for (std::size_t i = 0; i < nameLength; ++i)
        if (data[5 + i] != '\n' && data[5 + i] != '\0') v.name += static_cast<char>(data[5 + i]);
    v.data.assign(reinterpret_cast<const char*>(data) + 5 + nameLength, size - 5 - nameLength);

    const std::string text = kHeader + "[HKLM\\K]\n" + vspreg::exportLine(v) + "\n";
    std::vector<ImportStep> steps;
    std::string error;
    if (!vspreg::parseRegFile(text, &steps, &error) || steps.size() != 2 || steps[1].value != v)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkFile(std::string(reinterpret_cast<const char*>(data), size));
    checkValue(data, size);
    return 0;
}

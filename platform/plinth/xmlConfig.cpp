/*
 * Reads an XML configuration file whole, parses it with pugixml and requires exactly one document
 * element; ConfigNode then resolves slash-separated keys one child element at a time and returns
 * trimmed element text or whole numbers. Every error names the file, and parse errors also give a
 * line and column derived from pugixml's byte offset. CreateXmlFileConfig only builds the Config;
 * Load must run before GetRoot yields a node that finds anything.
 */
#include "platform/plinth/xmlConfig.h"

#include <algorithm>
#include <string_view>

#include "platform/plinth/exception.h"
#include "platform/plinth/file.h"
#include "platform/plinth/stringUtil.h"

namespace Plinth::Service {
namespace {

// Strips spaces, tabs and line ends at both ends, so "  42\n" becomes "42"; text made only of
// those characters gives an empty string.
std::string Trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return "";
    auto last = text.find_last_not_of(kSpace);
    return std::string(text.substr(first, last - first + 1));
}

// The parser's own file reading reports every failure to open as "file not found", which hides
// the real cause (a full descriptor table, a directory, a symbolic-link loop) from the operator.
std::string ReadWholeFile(const std::string& path) {
    // The file is opened close-on-exec, and reading stops when Read returns zero.
    try {
        System::File file(path);
        file.Open(System::File::kAccessRead, System::File::kOpenCloseOnExec);
        std::string content;
        char buffer[65536];
        while (size_t count = file.Read(buffer, sizeof buffer))
            content.append(buffer, count);
        return content;
    } catch (const SystemException& error) {
        // Any SystemException from opening or reading becomes one Exception carrying the path and
        // the system's text for the error number.
        throw Exception("Cannot read configuration file " + path + ": " +
                        StringUtil::GetDetailedMessageFromAsioErrorCode(error.GetErrorNumber()));
    }
}

}  // namespace

// Walks the key one segment at a time, taking the first child element of that name each step. For
// "backoff/delayType" it takes child "backoff", then its child "delayType". A missing segment
// makes current a null node, which ends the loop and is returned.
pugi::xml_node ConfigNode::Find(const std::string& key) const {
    pugi::xml_node current = node;
    size_t start = 0;
    while (current && start <= key.size()) {
        size_t slash = key.find('/', start);
        // With no further slash the rest of the key is the last segment.
        std::string name = key.substr(start, slash == std::string::npos ? slash : slash - start);
        current = current.child(name.c_str());
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return current;
}

bool ConfigNode::GetString(const std::string& key, std::string& value) const {
    pugi::xml_node found = Find(key);
    if (!found)
        return false;
    // The text of the element itself, trimmed; a present but empty element gives an empty string
    // and true.
    value = Trim(found.text().get());
    return true;
}

bool ConfigNode::GetInt(const std::string& key, int64_t& value) const {
    std::string text;
    if (!GetString(key, text))
        return false;
    // ParseLong accepts only the whole trimmed text, so "12" passes and "12 s" throws with the key
    // and file named.
    if (!StringUtil::ParseLong(text, value)) {
        throw Exception("Configuration key \"" + key + "\" in " + path +
                        " is not a whole number: \"" + text + "\"");
    }
    return true;
}

ConfigNode ConfigNode::GetChild(const std::string& key) const {
    // The path travels with the child so that its errors still name the file; a missing key gives
    // an invalid node.
    return ConfigNode(Find(key), path);
}

std::vector<std::string> ConfigNode::ListChildren() const {
    std::vector<std::string> names;
    // Only element children count, so text and comments are skipped; repeated names appear once
    // per element.
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element)
            names.emplace_back(child.name());
    }
    return names;
}

namespace {

// "line L, column C" (both from 1) of a byte offset, as an editor shows a position.
std::string LineAndColumn(std::string_view text, size_t offset) {
    std::string_view before = text.substr(0, std::min(offset, text.size()));
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    size_t lineStart = before.rfind('\n');
    size_t column = offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

void Config::Load() {
    std::string text = ReadWholeFile(filePath);
    // load_buffer copies the text, so the parsed document does not depend on the local string.
    pugi::xml_parse_result result = document.load_buffer(text.data(), text.size());
    if (!result) {
        throw Exception("Cannot read configuration file " + filePath + ": " + result.description() +
                        " at " + LineAndColumn(text, static_cast<size_t>(result.offset)));
    }
    // A file that parses but holds no element, such as one with only a comment, is refused here.
    if (!document.document_element()) {
        throw Exception("Cannot read configuration file " + filePath + ": no document element");
    }
    // pugixml accepts further top-level elements, whose settings would be silently ignored.
    for (pugi::xml_node node = document.document_element().next_sibling(); node;
         node = node.next_sibling()) {
        if (node.type() == pugi::node_element) {
            throw Exception("Cannot read configuration file " + filePath +
                            ": more than one document element");
        }
    }
}

ConfigNode Config::GetRoot() const {
    return ConfigNode(document.document_element(), filePath);
}

// The reserved arguments are ignored, and the file is not read until Load is called.
void CreateXmlFileConfig(const std::string& path, int, int, Ref<Config>& config) {
    config = MakeRef<Config>(path);
}

}  // namespace Plinth::Service

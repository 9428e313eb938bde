// An XML configuration file: keys are element paths ("backoff/delayType") below the document
// element, values are the elements' text.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/plinth/object.h"

namespace Plinth::Service {

class ConfigNode {
  public:
    ConfigNode() = default;
    explicit ConfigNode(pugi::xml_node node, std::string path)
        : node(node), path(std::move(path)) {}

    bool IsValid() const { return static_cast<bool>(node); }
    // False when the key is absent; throws Exception when present but not a whole number.
    bool GetInt(const std::string& key, int64_t& value) const;
    // False when the key is absent. Surrounding white space is trimmed.
    bool GetString(const std::string& key, std::string& value) const;
    // An invalid node when absent.
    ConfigNode GetChild(const std::string& key) const;
    // Element names of the children, in document order.
    std::vector<std::string> ListChildren() const;

  private:
    pugi::xml_node Find(const std::string& key) const;

    pugi::xml_node node;
    std::string path;
};

class Config : public ObjectImpl {
  public:
    explicit Config(std::string filePath) : filePath(std::move(filePath)) {}
    // Reads and parses the file; throws Exception naming the file and the defect.
    void Load();
    ConfigNode GetRoot() const;
    const std::string& GetFilePath() const { return filePath; }

  private:
    std::string filePath;
    pugi::xml_document document;
};

// The arguments after the path are reserved (pass -1 and 0).
void CreateXmlFileConfig(const std::string& path, int reserved, int flags, Ref<Config>& config);

}  // namespace Plinth::Service

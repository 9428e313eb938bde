// Identifiers of the configuration store: which stored document, which member of it, and which
// instance list within it.
#pragma once

#include <string>
#include <vector>

namespace VarnConfigStore {

extern const std::string kEmptyString;

// Names one stored document. The three-string form is (component, group, key); the four-string
// form names a sub-object list, its first string being the member that holds the list.
class ConfigStoreObjectId {
  public:
    ConfigStoreObjectId(std::string component, std::string group, std::string key);
    ConfigStoreObjectId(std::string name, std::string a, std::string b, std::string c);

    // The first string: the component, or the member name of a sub-object list.
    const std::string& Name() const { return parts.front(); }

    // Canonical text key: the strings joined by "/", each with "%" and "/" percent-escaped so
    // that distinct identifiers never share a key.
    std::string ToKey() const;

    bool operator==(const ConfigStoreObjectId&) const = default;

  private:
    std::vector<std::string> parts;
};

// Names a sub-object of a stored document: the object-valued member `name`, or, when `instance`
// is not empty, the object-valued member `instance` inside it.
class SubObjectId {
  public:
    SubObjectId(std::string name, std::string instance);

    const std::string& Name() const { return name; }
    const std::string& Instance() const { return instance; }

  private:
    std::string name;
    std::string instance;
};

// Selects the instances of a sub-object list: the object elements of the array member named by
// the identifier's first string.
class FilterSpecObject {
  public:
    explicit FilterSpecObject(ConfigStoreObjectId id);

    const std::string& MemberName() const { return id.Name(); }

  private:
    ConfigStoreObjectId id;
};

}  // namespace VarnConfigStore

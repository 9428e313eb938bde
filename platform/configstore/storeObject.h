// Read-only views of a stored JSON document: values are JSON numbers and strings, sub-objects
// are object members, instances are arrays of objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/configstore/objectId.h"

namespace VarnConfigStore {

class StoreObject {
  public:
    explicit StoreObject(nlohmann::json document);
    virtual ~StoreObject() = default;

    // False when the member is absent or not an integer that fits in 64 signed bits.
    bool GetValue(const std::string& name, int64_t& value) const;
    // False when the member is absent or not a string.
    bool GetValue(const std::string& name, std::string& value) const;

    // nullptr when the member is missing or not an object.
    std::shared_ptr<StoreObject> GetSubObject(const SubObjectId& id) const;

    // The object elements of the selected array member, in order; empty when there are none.
    std::vector<std::shared_ptr<StoreObject>> GetSubObjectInstances(
        const std::shared_ptr<FilterSpecObject>& filter) const;

    const nlohmann::json& Json() const { return document; }

  private:
    const nlohmann::json* FindMember(const std::string& name) const;

    nlohmann::json document;
};

// A document as stored under its identifier.
class ConfigStoreObject : public StoreObject {
  public:
    ConfigStoreObject(ConfigStoreObjectId id, nlohmann::json document);

    const ConfigStoreObjectId& Id() const { return id; }

  private:
    ConfigStoreObjectId id;
};

}  // namespace VarnConfigStore

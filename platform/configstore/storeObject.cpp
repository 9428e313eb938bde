/*
 * Answers typed lookups on a JSON document held by value; every accessor goes through FindMember,
 * which treats a document that is not an object as having no members. Sub-objects and instances
 * are returned as new StoreObjects built from copies of the matching JSON, so they stay usable
 * independently of their parent.
 */
#include "platform/configstore/storeObject.h"

#include <limits>
#include <utility>

namespace VarnConfigStore {

StoreObject::StoreObject(nlohmann::json document) : document(std::move(document)) {}

const nlohmann::json* StoreObject::FindMember(const std::string& name) const {
    if (!document.is_object())
        return nullptr;
    auto it = document.find(name);
    return it == document.end() ? nullptr : &*it;
}

bool StoreObject::GetValue(const std::string& name, int64_t& value) const {
    const nlohmann::json* member = FindMember(name);
    if (member == nullptr)
        return false;
    // Example: 5 is stored unsigned and returned as 5, while 2^63 exceeds INT64_MAX and yields
    // false instead of wrapping to a negative value.
    if (member->is_number_unsigned()) {
        // The parser keeps every non-negative literal unsigned; only the int64 range is valid.
        auto number = member->get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return false;
        value = static_cast<int64_t>(number);
        return true;
    }
    // Only negative integers remain at this point; floats and every other type fail.
    if (!member->is_number_integer())
        return false;
    value = member->get<int64_t>();
    return true;
}

bool StoreObject::GetValue(const std::string& name, std::string& value) const {
    const nlohmann::json* member = FindMember(name);
    if (member == nullptr || !member->is_string())
        return false;
    value = member->get<std::string>();
    return true;
}

std::shared_ptr<StoreObject> StoreObject::GetSubObject(const SubObjectId& id) const {
    const nlohmann::json* member = FindMember(id.Name());
    if (member == nullptr || !member->is_object())
        return nullptr;
    // An empty instance selects the member itself; otherwise the named object inside it is used,
    // so ("net","eth0") reads document["net"]["eth0"].
    if (id.Instance().empty())
        return std::make_shared<StoreObject>(*member);
    auto instance = member->find(id.Instance());
    if (instance == member->end() || !instance->is_object())
        return nullptr;
    return std::make_shared<StoreObject>(*instance);
}

std::vector<std::shared_ptr<StoreObject>> StoreObject::GetSubObjectInstances(
    const std::shared_ptr<FilterSpecObject>& filter) const {
    std::vector<std::shared_ptr<StoreObject>> instances;
    if (filter == nullptr)
        return instances;
    const nlohmann::json* member = FindMember(filter->MemberName());
    if (member == nullptr || !member->is_array())
        return instances;
    // Elements that are not objects are skipped, so [{...}, 3, {...}] yields two instances, in
    // array order.
    for (const nlohmann::json& element : *member) {
        if (element.is_object())
            instances.push_back(std::make_shared<StoreObject>(element));
    }
    return instances;
}

ConfigStoreObject::ConfigStoreObject(ConfigStoreObjectId id, nlohmann::json document)
    : StoreObject(std::move(document)), id(std::move(id)) {}

}  // namespace VarnConfigStore

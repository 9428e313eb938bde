/*
 * Turns store identifiers into canonical text keys and defines the constructors of the small
 * identifier types; ToKey joins the parts with "/" after passing each through AppendEscaped.
 */
#include "platform/configstore/objectId.h"

#include <utility>

namespace VarnConfigStore {

const std::string kEmptyString;

namespace {

// "%" must be escaped as well as "/", or a literal "%2F" could collide with an escaped slash; so
// ("a/b","c","d") gives "a%2Fb/c/d", ("a","b/c","d") gives "a/b%2Fc/d", and a part "%2F" becomes
// "%252F".
void AppendEscaped(std::string& key, const std::string& part) {
    for (char c : part) {
        switch (c) {
            case '%':
                key += "%25";
                break;
            case '/':
                key += "%2F";
                break;
            default:
                key += c;
        }
    }
}

}  // namespace

ConfigStoreObjectId::ConfigStoreObjectId(std::string component, std::string group, std::string key)
    : parts{std::move(component), std::move(group), std::move(key)} {}

ConfigStoreObjectId::ConfigStoreObjectId(std::string name, std::string a, std::string b,
                                         std::string c)
    : parts{std::move(name), std::move(a), std::move(b), std::move(c)} {}

std::string ConfigStoreObjectId::ToKey() const {
    std::string key;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            key += '/';
        AppendEscaped(key, parts[i]);
    }
    return key;
}

SubObjectId::SubObjectId(std::string name, std::string instance)
    : name(std::move(name)), instance(std::move(instance)) {}

FilterSpecObject::FilterSpecObject(ConfigStoreObjectId id) : id(std::move(id)) {}

}  // namespace VarnConfigStore

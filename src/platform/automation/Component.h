#pragma once
// Late binding: a component created by program identifier from the components folder, its
// methods called and its properties read by name.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/automation/Variant.h"

struct vutra_component_api;

namespace vutra::automation {

// One positional argument: a value, or a reference to the caller's variable that the component
// may change.
class Argument {
  public:
    Argument(int32_t i) : m_value(i) {}
    Argument(bool b) : m_value(b) {}
    Argument(std::string s) : m_value(std::move(s)) {}
    Argument(const char* s) : m_value(std::string(s)) {}
    static Argument byRef(int32_t& variable) { return Argument(&variable); }
    static Argument byRef(std::string& variable) { return Argument(&variable); }

  private:
    friend class Component;
    explicit Argument(int32_t* ref) : m_value(ref) {}
    explicit Argument(std::string* ref) : m_value(ref) {}
    std::variant<int32_t, bool, std::string, int32_t*, std::string*> m_value;
};

class Component : public Object {
  public:
    // Loads `<folder><progId>.so` (the components folder, ending in '/') and creates an instance.
    // Throws Error (RunError::CannotCreateObject) when the library, its entry point or the
    // instance is missing.
    static std::shared_ptr<Component> create(const std::string& progId, const std::string& folder);
    ~Component() override;

    std::string typeName() const override { return m_progId; }

    // Calls a method; throws Error with the component's number and description when it fails.
    Variant call(const std::string& method, std::vector<Argument> args);
    // Reads a property.
    Variant get(const std::string& property);

  private:
    struct Library;
    Component(std::string progId, std::shared_ptr<Library> lib, void* instance);
    Variant invoke(const std::string& member, int kind, std::vector<Argument>& args);

    std::string m_progId;
    std::shared_ptr<Library> m_lib;
    void* m_instance;
};

}  // namespace vutra::automation

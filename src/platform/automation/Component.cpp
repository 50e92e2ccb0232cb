#include "platform/automation/Component.h"

#include <dlfcn.h>

#include "platform/automation/ComponentAbi.h"
#include "platform/fs/Files.h"

namespace vutra::automation {
namespace {

void assignText(void* target, const char* data, size_t length) {
    if (target) static_cast<std::string*>(target)->assign(data ? data : "", data ? length : 0);
}

const vutra_host kHost{assignText};

// A program identifier names a file in the components folder, so it may not name anything else.
bool validProgId(const std::string& id) {
    if (id.empty() || id.front() == '.') return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// An argument as the component's C boundary carries it; a reference lets the component write back.
struct RawArgument {
    vutra_arg& a;
    void operator()(int32_t v) const {
        a.type = VUTRA_I4;
        a.i4 = v;
    }
    void operator()(bool v) const {
        a.type = VUTRA_BOOL;
        a.i4 = v ? -1 : 0;
    }
    void operator()(std::string& v) const {
        a.type = VUTRA_TEXT;
        a.text = v.data();
        a.length = v.size();
    }
    void operator()(int32_t* v) const {
        a.type = VUTRA_I4;
        a.by_ref = 1;
        a.i4 = *v;
        a.i4_ref = v;
    }
    void operator()(std::string* v) const {
        a.type = VUTRA_TEXT;
        a.by_ref = 1;
        a.text = v->data();
        a.length = v->size();
        a.text_ref = v;
    }
};

[[noreturn]] void cannotCreate(const std::string& progId, const std::string& why) {
    throw Error(RunError::CannotCreateObject, "Cannot create component " + progId + ": " + why);
}

}  // namespace

struct Component::Library {
    void* handle = nullptr;
    const vutra_component_api* api = nullptr;
    ~Library() {
        if (handle) ::dlclose(handle);
    }
};

std::shared_ptr<Component> Component::create(const std::string& progId, const std::string& folder) {
    if (!validProgId(progId)) cannotCreate(progId, "invalid program identifier");
    // A bare name would send the loader to its search path.
    if (folder.empty()) cannotCreate(progId, "no components folder (the program's folder cannot be known)");
    auto lib = std::make_shared<Library>();
    const std::string path = folder + progId + ".so";
    // Its code runs in this process: neither it nor its folder may be anyone else's to change.
    for (const std::string& checked : {folder, path}) {
        if (const std::string why = fs::whyNotTrusted(checked); !why.empty())
            cannotCreate(progId, checked + " is not used: " + why);
    }
    lib->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib->handle) {
        const char* why = ::dlerror();
        cannotCreate(progId, why ? why : path);
    }
    auto entry = reinterpret_cast<vutra_component_entry_fn>(::dlsym(lib->handle, VUTRA_COMPONENT_ENTRY));
    if (!entry) cannotCreate(progId, "no entry point in " + path);
    lib->api = entry();
    if (!lib->api || lib->api->abi_version != VUTRA_COMPONENT_ABI || !lib->api->create || !lib->api->invoke) {
        cannotCreate(progId, "incompatible component " + path);
    }
    void* instance = lib->api->create();
    if (!instance) cannotCreate(progId, "the component did not start");
    return std::shared_ptr<Component>(new Component(progId, std::move(lib), instance));
}

Component::Component(std::string progId, std::shared_ptr<Library> lib, void* instance)
    : m_progId(std::move(progId)), m_lib(std::move(lib)), m_instance(instance) {}

Component::~Component() {
    if (m_lib->api->release) m_lib->api->release(m_instance);
}

Variant Component::call(const std::string& method, std::vector<Argument> args) {
    return invoke(method, VUTRA_METHOD, args);
}

Variant Component::get(const std::string& property) {
    std::vector<Argument> none;
    return invoke(property, VUTRA_PROPERTY_GET, none);
}

Variant Component::invoke(const std::string& member, int kind, std::vector<Argument>& args) {
    std::vector<vutra_arg> raw(args.size());
    for (size_t k = 0; k < args.size(); ++k) std::visit(RawArgument{raw[k]}, args[k].m_value);
    std::string text, description;
    vutra_result result{};
    result.text = &text;
    result.error_description = &description;
    m_lib->api->invoke(m_instance, member.c_str(), kind, raw.data(), raw.size(), &kHost, &result);
    if (result.error_number != 0) {
        throw Error(result.error_number,
                    description.empty() ? m_progId + "." + member + " failed" : description);
    }
    switch (result.type) {
        case VUTRA_I4:
            return Variant(result.i4);
        case VUTRA_BOOL:
            return Variant(result.i4 != 0);
        case VUTRA_TEXT:
            return Variant(std::move(text));
        default:
            return Variant();
    }
}

}  // namespace vutra::automation

#include "errors/Dump.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "errors/Procedure.h"

namespace vutra {
namespace {

using automation::Variant;

constexpr const char* kCrLf = "\r\n";
constexpr int kMaxDefaultDepth = 8;

std::string errorText(int32_t number) {
    return "{Error " + std::to_string(number) + " formatting for output}";
}

// Runs `f` with failures passed over and gives the error number of the failure, if any. Failures
// raised by the program's own objects arrive as TrappedError; the object model's as its Error.
template <class F>
std::optional<int32_t> trapped(F&& f) {
    ErrorTrap trap;
    try {
        f();
        return std::nullopt;
    } catch (const TrappedError& e) {
        return e.info().number;
    } catch (const automation::Error& e) {
        return e.number();
    } catch (const std::bad_alloc&) {
        takeOutOfMemory();
        return 7;
    } catch (...) {
        return 51;
    }
}

int32_t lowerBound(const Variant& v, int32_t d) {
    const auto* a = v.array();
    if (!a) throw automation::Error(RunError::TypeMismatch);
    if (!*a) throw automation::Error(RunError::SubscriptOutOfRange);
    return (*a)->lowerBound(d);
}

int32_t upperBound(const Variant& v, int32_t d) {
    const auto* a = v.array();
    if (!a || !*a) throw automation::Error(RunError::SubscriptOutOfRange);
    return (*a)->upperBound(d);
}

std::string indexName(const std::string& name, const std::vector<int32_t>& indices) {
    std::string s = name + " Index=\"";
    for (size_t k = 0; k < indices.size(); ++k) {
        if (k) s += ',';
        s += std::to_string(indices[k]);
    }
    return s + "\"";
}

bool isEnumerable(const automation::Object& obj) {
    bool enumerable = false;
    trapped([&] {
        const Variant e = obj.evaluate("_NewEnum");
        const auto* o = e.object();
        enumerable = o && *o;
    });
    return enumerable;
}

// The elements of a two- or three-dimensional array under first index i.
std::string formatBelowFirst(const std::string& name, const Variant& value, const automation::SafeArray& a,
                             int32_t dims, int32_t i, int32_t inner, int32_t depth) {
    if (vbcsIsUninitialisedDimension(value, 2)) return "{UnInitialised Array Dimension 2}";
    std::string out;
    for (int32_t j = lowerBound(value, 2); j <= upperBound(value, 2); ++j) {
        if (dims == 2) {
            out += vbcsFormatVariable(indexName(name, {i, j}), a.at({i, j}), inner, depth - 1);
            continue;
        }
        if (vbcsIsUninitialisedDimension(value, 3)) {
            out += "{UnInitialised Array Dimension 3}";
            continue;
        }
        for (int32_t k = lowerBound(value, 3); k <= upperBound(value, 3); ++k) {
            out += vbcsFormatVariable(indexName(name, {i, j, k}), a.at({i, j, k}), inner, depth - 1);
        }
    }
    return out;
}

std::string formatArray(const std::string& name, const std::string& bare, const std::string& pad,
                        const Variant& value, int32_t indent, int32_t depth) {
    if (depth <= 0) return pad + "<" + name + ">" + kDepthStop + "</" + bare + ">" + kCrLf;
    std::string out = pad + "<" + name + ">" + kCrLf;
    // The dimension count: a dimension that exists counts even when it is left uninitialised, so
    // that its own marker below can say so.
    const auto* arr = value.array();
    const int32_t dims = (arr && *arr) ? std::min((*arr)->rank(), 4) : 0;
    const int32_t inner = indent + 2;
    if (dims > 3) {
        out += "{Dump truncated at " + std::to_string(dims) + " dimensions}";
    } else if (vbcsIsUninitialisedDimension(value, 1)) {
        out += "{UnInitialised Array}";
    } else {
        const automation::SafeArray& a = **arr;
        for (int32_t i = lowerBound(value, 1); i <= upperBound(value, 1); ++i) {
            if (dims == 1) {
                out += vbcsFormatVariable(indexName(name, {i}), a.at({i}), inner, depth - 1);
                continue;
            }
            out += formatBelowFirst(name, value, a, dims, i, inner, depth);
        }
    }
    return out + pad + "</" + bare + ">" + kCrLf;
}

std::string format(const std::string& name, const Variant& value, int32_t indent, int32_t depth) {
    const std::string bare = name.substr(0, name.find(' '));
    const std::string pad(static_cast<size_t>(std::max(indent, 0)), ' ');

    // An object with a default value counts as that value.
    const Variant* v = &value;
    std::optional<Variant> resolved[2];
    for (int i = 0; i < kMaxDefaultDepth && v->type() == automation::vtDispatch; ++i) {
        const auto& obj = *v->object();
        if (!obj) break;
        auto d = obj->defaultValue();
        if (!d) break;
        auto& slot = resolved[i % 2];
        slot = std::move(d);
        v = &*slot;
    }

    auto marker = [&](const std::string& content) {
        return pad + "<" + name + ">" + content + "</" + bare + ">" + kCrLf;
    };
    switch (v->type()) {
        case automation::vtEmpty:
            return marker("{Empty}");
        case automation::vtNull:
            return marker("{Null}");
        case automation::vtError:
            return marker("");
        case automation::vtRecord:
            return marker("{UDT - " + *v->recordType() + "}");
        case automation::vtUnknown:
            return marker(*v->object() ? "{DataObject}" : "{Nothing}");
        case automation::vtDispatch: {
            const auto& obj = *v->object();
            if (!obj) return marker("{Nothing}");
            if (!isEnumerable(*obj)) return marker("{" + obj->typeName() + "}");
            if (depth <= 0) return marker(kDepthStop);
            std::string out = pad + "<" + name + ">" + kCrLf;
            int32_t k = 0;
            for (const Variant& member : obj->enumerate()) {
                out += vbcsFormatVariable(name + "[" + std::to_string(++k) + "]", member, indent + 2,
                                          std::min(kMemberDepth, depth - 1));
            }
            return out + pad + "</" + bare + ">" + kCrLf;
        }
        default:
            break;
    }
    if (v->isArray()) return formatArray(name, bare, pad, *v, indent, depth);

    std::string text = v->toText();
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        if (c == '\0') {
            shown += "{Null}";
        } else {
            shown += c;
        }
    }
    return pad + "<" + name + ">" + shown + "</" + bare + ">" + kCrLf;
}

}  // namespace

std::string vbcsFormatVariable(const std::string& name, const automation::Variant& value, int32_t indent,
                               int32_t depth) {
    std::string out;
    if (const auto failed = trapped([&] { out = format(name, value, indent, depth); }))
        return errorText(*failed);
    return out;
}

bool vbcsIsUninitialisedDimension(const automation::Variant& array, int32_t dimension) {
    const auto failed = trapped([&] { lowerBound(array, dimension); });
    return failed && *failed == errorNumber(RunError::SubscriptOutOfRange);
}

namespace detail {

std::string nextName(std::string_view names, size_t& pos) {
    const size_t comma = std::min(names.find(',', pos), names.size());
    std::string_view name = names.substr(pos, comma - pos);
    pos = comma + 1;
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    return std::string(name);
}

}  // namespace detail

std::string dumpRecordLocal(const std::string& name, const std::string& typeName) {
    return "<" + name + ">{" + typeName + "}</" + name + ">";
}

std::string dumpPassword(const std::string& name) {
    return vbcsFormatVariable(name, kPasswordMask);
}

}  // namespace vutra

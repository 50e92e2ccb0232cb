#include "platform/automation/Variant.h"

#include <cmath>
#include <cstdio>

#include "runtime/Runtime.h"

namespace vutra::automation {
namespace {

constexpr int kMaxDefaultDepth = 8;  // an object whose default value is an object, and so on

std::string doubleText(double d) {
    if (!std::isfinite(d)) throw Error(RunError::TypeMismatch);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15G", d);
    std::string s = buf;
    return s == "-0" ? "0" : s;
}

std::string currencyText(int64_t v) {
    const bool negative = v < 0;
    const uint64_t mag = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    std::string s = std::to_string(mag / 10000);
    if (uint64_t frac = mag % 10000) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        s += "." + f;
    }
    return negative ? "-" + s : s;
}

// Days since 30 December 1899 to a civil date (proleptic Gregorian).
std::string dateText(double days) {
    if (!std::isfinite(days) || std::fabs(days) > 3e6) throw Error(RunError::TypeMismatch);
    const double whole = std::floor(days);
    long long seconds = std::llround((days - whole) * 86400.0);
    // 30 December 1899 is 25569 days before 1 January 1970; the civil algorithm counts from 0000-03-01.
    long long z = static_cast<long long>(whole) - 25569 + 719468;
    if (seconds >= 86400) {
        seconds -= 86400;
        ++z;
    }
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, d, seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
    return buf;
}

}  // namespace

Error::Error(int32_t number) : std::runtime_error(standardDescription(number)), m_number(number) {}

std::optional<Variant> Object::defaultValue() const {
    return std::nullopt;
}

Variant Object::evaluate(const std::string&) const {
    throw Error(RunError::NoSuchMember);
}

std::vector<Variant> Object::enumerate() const {
    throw Error(RunError::NoSuchMember);
}

Variant::Variant(std::shared_ptr<SafeArray> a)
    : m_type(static_cast<VarType>(vtArray | (a ? a->elementType() : vtVariant))), m_value(std::move(a)) {}

Variant Variant::null() {
    Variant v;
    v.m_type = vtNull;
    return v;
}

Variant Variant::byte(uint8_t b) {
    Variant v;
    v.m_type = vtUI1;
    v.m_value = static_cast<int64_t>(b);
    return v;
}

Variant Variant::currency(int64_t tenThousandths) {
    Variant v;
    v.m_type = vtCy;
    v.m_value = tenThousandths;
    return v;
}

Variant Variant::date(double days) {
    Variant v;
    v.m_type = vtDate;
    v.m_value = days;
    return v;
}

Variant Variant::error(int32_t code) {
    Variant v;
    v.m_type = vtError;
    v.m_value = ErrorCode{code};
    return v;
}

Variant Variant::dataObject(std::shared_ptr<Object> o) {
    Variant v(std::move(o));
    v.m_type = vtUnknown;
    return v;
}

Variant Variant::record(std::string typeName) {
    Variant v;
    v.m_type = vtRecord;
    v.m_value = Record{std::move(typeName)};
    return v;
}

Variant Variant::ofUnsupportedType(uint16_t code) {
    Variant v;
    v.m_type = static_cast<VarType>(code);
    return v;
}

const std::string* Variant::recordType() const {
    const auto* r = std::get_if<Record>(&m_value);
    return r ? &r->typeName : nullptr;
}

std::optional<int32_t> Variant::errorCode() const {
    const auto* e = std::get_if<ErrorCode>(&m_value);
    return e ? std::optional<int32_t>(e->code) : std::nullopt;
}

std::string Variant::toText() const {
    const Variant* v = this;
    std::optional<Variant> resolved;
    for (int i = 0; v->m_type == vtDispatch; ++i) {
        const auto& o = std::get<std::shared_ptr<Object>>(v->m_value);
        if (!o) throw Error(RunError::ObjectNotSet);
        auto d = o->defaultValue();
        if (!d || i == kMaxDefaultDepth) throw Error(RunError::NoSuchMember);
        resolved = std::move(d);
        v = &*resolved;
    }
    switch (v->m_type) {
        case vtEmpty:
            return {};
        case vtBool:
            return std::get<bool>(v->m_value) ? "True" : "False";
        case vtI2:
        case vtI4:
        case vtUI1:
            return std::to_string(std::get<int64_t>(v->m_value));
        case vtCy:
            return currencyText(std::get<int64_t>(v->m_value));
        case vtR8:
            return doubleText(std::get<double>(v->m_value));
        case vtDate:
            return dateText(std::get<double>(v->m_value));
        case vtBstr:
            return std::get<std::string>(v->m_value);
        default:
            throw Error(RunError::TypeMismatch);
    }
}

SafeArray::SafeArray(VarType elementType, std::vector<Bounds> bounds)
    : m_elementType(elementType), m_bounds(std::move(bounds)) {
    if (m_bounds.size() > kMaxDimensions) throw Error(RunError::SubscriptOutOfRange);
    size_t count = m_bounds.empty() ? 0 : 1;
    for (const auto& b : m_bounds) {
        const int64_t n = b.initialised ? int64_t{b.upper} - b.lower + 1 : 0;
        count *= static_cast<size_t>(n > 0 ? n : 0);
    }
    m_elements.resize(count);
}

const SafeArray::Bounds& SafeArray::bounds(int32_t d) const {
    if (d < 1 || d > rank() || !m_bounds[static_cast<size_t>(d - 1)].initialised) {
        throw Error(RunError::SubscriptOutOfRange);
    }
    return m_bounds[static_cast<size_t>(d - 1)];
}

int32_t SafeArray::lowerBound(int32_t d) const {
    return bounds(d).lower;
}
int32_t SafeArray::upperBound(int32_t d) const {
    return bounds(d).upper;
}

size_t SafeArray::offset(const std::vector<int32_t>& indices) const {
    if (indices.size() != m_bounds.size() || m_bounds.empty()) throw Error(RunError::SubscriptOutOfRange);
    size_t pos = 0;
    for (size_t k = 0; k < indices.size(); ++k) {
        const Bounds& b = bounds(static_cast<int32_t>(k + 1));
        if (indices[k] < b.lower || indices[k] > b.upper) throw Error(RunError::SubscriptOutOfRange);
        pos = pos * static_cast<size_t>(int64_t{b.upper} - b.lower + 1) +
              static_cast<size_t>(indices[k] - b.lower);
    }
    return pos;
}

const Variant& SafeArray::at(const std::vector<int32_t>& indices) const {
    return m_elements[offset(indices)];
}
Variant& SafeArray::at(const std::vector<int32_t>& indices) {
    return m_elements[offset(indices)];
}

Collection::Collection(std::vector<Variant> members, std::string typeName)
    : m_members(std::move(members)), m_typeName(std::move(typeName)) {}

Variant Collection::evaluate(const std::string& expression) const {
    if (expression != "_NewEnum") return Object::evaluate(expression);
    // The enumerator itself only needs to exist: enumerate() walks the members.
    return Variant(std::make_shared<Collection>(m_members, "Enumerator"));
}

}  // namespace vutra::automation

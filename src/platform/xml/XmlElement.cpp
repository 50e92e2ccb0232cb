#include "platform/xml/XmlElement.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <pugixml.hpp>

#include "platform/crypto/Cipher.h"
#include "platform/fs/Files.h"
#include "platform/fs/Result.h"
#include "platform/fs/SafeFiles.h"
#include "platform/net/Fetch.h"
#include "runtime/Runtime.h"

namespace vutra::xml {

struct XmlElement::Doc {
    pugi::xml_document doc;
};

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
// The largest file loaded: no environment, instructions or credentials file comes near it, and
// the text and its parsed tree cost about twice its size in memory.
constexpr size_t kMaxFileBytes = size_t{64} << 20;

pugi::xml_node asNode(const void* p) {
    return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(p)));
}

bool validTag(const std::string& tag) {
    if (tag.empty()) return false;
    const unsigned char c = static_cast<unsigned char>(tag[0]);
    if (!(std::isalpha(c) || c == '_' || c >= 0x80)) return false;
    for (unsigned char ch : tag) {
        if (!(std::isalnum(ch) || ch == '_' || ch == '-' || ch == '.' || ch == ':' || ch >= 0x80))
            return false;
    }
    return true;
}

void requireTag(const std::string& tag) {
    if (!validTag(tag)) raiseError(RunError::InvalidCall, "Invalid element tag: " + tag, "XmlElement");
}

// No real file nests this deep; a deeper one is refused so that no later step (walking, writing
// with indentation) costs more than the file's size.
constexpr int kMaxDepth = 256;

// The element nesting of the deepest branch, counted without recursion.
int elementDepth(const pugi::xml_node& top) {
    int depth = 0, deepest = 0;
    pugi::xml_node n = top.first_child();
    while (n) {
        if (n.type() == pugi::node_element) deepest = std::max(deepest, ++depth);
        if (n.type() == pugi::node_element && n.first_child()) {
            n = n.first_child();
            continue;
        }
        if (n.type() == pugi::node_element) --depth;
        while (n && !n.next_sibling()) {
            n = n.parent();
            if (n && n.type() == pugi::node_element) --depth;
            if (n == top) return deepest;
        }
        if (n) n = n.next_sibling();
    }
    return deepest;
}

// Parses a whole document. Empty when it is one; else why not: text that is not a document, nests
// too deep or does not fit in memory.
std::string parse(pugi::xml_document& doc, const std::string& text) {
    try {
        const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
        if (!parsed) {
            if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "is empty";
            const auto offset =
                std::min(static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0)), text.size());
            const auto line =
                std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(offset), '\n') + 1;
            return "not XML at line " + std::to_string(line);
        }
        if (elementDepth(doc) > kMaxDepth)
            return "nests deeper than " + std::to_string(kMaxDepth) + " elements";
        return {};
    } catch (const std::bad_alloc&) {
        takeOutOfMemory();
        return "does not fit in memory";
    }
}

// The whole of a regular file of at most kMaxFileBytes, bounded while it is read too.
Result<std::string> readBoundedFile(const std::string& path) {
    Result<std::string> text = fs::readRegularFile(path, kMaxFileBytes);
    if (text) return text;
    if (text.failure().number == EFBIG)
        return Failure{"is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB"};
    return Failure{"", text.failure().number};
}

// Why a file could not be read, fit to follow its path.
std::string readProblem(const Failure& failure) {
    if (failure.number == EISDIR) return "is a folder";
    if (failure.number == EINVAL) return "is not a regular file";
    if (failure.number != 0) return vutra::errnoText(failure.number);
    return failure.text;
}

struct TextWriter : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

struct FileWriter : pugi::xml_writer {
    explicit FileWriter(int target) : fd(target) {}
    void write(const void* data, size_t size) override {
        if (err == 0) err = fs::writeAll(fd, data, size);
    }
    int fd;
    int err = 0;  // the first write's errno
};

// The declaration, then the elements indented two spaces per level. Indentation costs the square
// of the depth; a document built deeper than any file may be is written without it, which keeps
// the same content.
void writeDocument(const pugi::xml_document& doc, pugi::xml_writer& out) {
    out.write(kDeclaration, std::strlen(kDeclaration));
    const bool indent = elementDepth(doc) <= kMaxDepth;
    doc.save(out, "  ", (indent ? pugi::format_indent : pugi::format_raw) | pugi::format_no_declaration,
             pugi::encoding_utf8);
    if (!indent) out.write("\n", 1);
}

}  // namespace

XmlElement::XmlElement(std::shared_ptr<Doc> doc, void* node) : m_doc(std::move(doc)), m_node(node) {}

XmlPtr XmlElement::create() {
    auto doc = std::make_shared<Doc>();
    auto root = doc->doc.append_child("root");
    return XmlPtr(new XmlElement(doc, root.internal_object()));
}

XmlPtr XmlElement::wrap(const std::shared_ptr<Doc>& doc, const void* node) {
    if (!node) return nullptr;
    return XmlPtr(new XmlElement(doc, const_cast<void*>(node)));
}

void* XmlElement::node() const {
    if (!m_node) raiseError(RunError::ObjectNotSet, "The element does not exist", "XmlElement");
    return m_node;
}

int32_t XmlElement::adopt(std::shared_ptr<Doc> doc) {
    // Earlier elements keep the old document alive; this reference moves to the new root.
    auto root = doc->doc.document_element();
    if (!root) return 0;
    m_doc = std::move(doc);
    m_node = root.internal_object();
    return 1;
}

int32_t XmlElement::LoadFromFile(const std::string& path) {
    // Read here rather than by the parser: it takes a folder's size for a file's and asks for an
    // impossible buffer. Only a regular file is read, and opening never waits (a FIFO would).
    auto doc = std::make_shared<Doc>();
    m_fileFailure.clear();
    if (fs::jobFileBarred(path)) {
        m_fileFailure = "lies in a data folder that cannot be used";
    } else {
        try {
            const Result<std::string> text = readBoundedFile(path);
            m_fileFailure = text ? parse(doc->doc, *text) : readProblem(text.failure());
        } catch (const std::bad_alloc&) {
            takeOutOfMemory();
            m_fileFailure = "does not fit in memory";
        }
    }
    if (!m_fileFailure.empty()) {
        doc.reset();
        adopt(create()->m_doc);
        return 0;
    }
    return adopt(std::move(doc));
}

int32_t XmlElement::LoadFromText(const std::string& text) {
    auto doc = std::make_shared<Doc>();
    if (!parse(doc->doc, text).empty()) {
        doc.reset();
        adopt(create()->m_doc);
        return 0;
    }
    return adopt(std::move(doc));
}

std::string XmlElement::GetXml() const {
    TextWriter out;
    writeDocument(m_doc->doc, out);
    return std::move(out.text);
}

int32_t XmlElement::SaveToFile(const std::string& path, bool privateFile) {
    m_fileFailure.clear();
    if (path.empty() || path.back() == '/') {
        m_fileFailure = "does not name a file";
        return 0;
    }
    fs::TempFile file;
    if (Status created = file.create(path); !created) {
        m_fileFailure = fs::saveFailureText(created.failure());
        return 0;
    }
    // Straight into the file: the text is never held whole.
    FileWriter out(file.fd());
    writeDocument(m_doc->doc, out);
    if (out.err != 0) {
        file.discard();
        m_fileFailure = fs::writeErrorText(out.err);
        return 0;
    }
    if (Status committed = file.commit(privateFile ? fs::FileMode::Private : fs::FileMode::Ordinary);
        !committed) {
        m_fileFailure = fs::saveFailureText(committed.failure());
        return 0;
    }
    return 1;
}

void XmlElement::SetTag(const std::string& tag) {
    requireTag(tag);
    asNode(node()).set_name(tag.c_str());
}

std::string XmlElement::GetTag() const {
    return asNode(node()).name();
}

std::string XmlElement::GetContent() const {
    return asNode(node()).text().get();
}

int32_t XmlElement::ChildCount() const {
    int32_t n = 0;
    for (auto c = asNode(node()).first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) ++n;
    }
    return n;
}

int32_t XmlElement::HasItem(const std::string& name) const {
    return asNode(node()).child(name.c_str()) ? 1 : 0;
}

std::string XmlElement::GetItem(const std::string& name) const {
    return asNode(node()).child(name.c_str()).text().get();
}

int32_t XmlElement::HasValue(const std::string& name) const {
    return asNode(node()).attribute(name.c_str()) ? 1 : 0;
}

std::string XmlElement::GetValue(const std::string& name) const {
    return asNode(node()).attribute(name.c_str()).value();
}

void XmlElement::SetValue(const std::string& name, const std::string& text) {
    requireTag(name);
    auto n = asNode(node());
    auto a = n.attribute(name.c_str());
    if (!a) a = n.append_attribute(name.c_str());
    a.set_value(text.c_str());
}

void XmlElement::PutValue(const std::string& name, const std::string& text) {
    SetValue(name, text);
}

XmlPtr XmlElement::AddChild(const std::string& tag, const std::string& text) {
    requireTag(tag);
    auto child = asNode(node()).append_child(tag.c_str());
    if (!text.empty()) child.text().set(text.c_str());
    return wrap(m_doc, child.internal_object());
}

XmlPtr XmlElement::ChildByTag(const std::string& tag) const {
    return wrap(m_doc, asNode(node()).child(tag.c_str()).internal_object());
}

XmlPtr XmlElement::GetFirstChild() const {
    for (auto c = asNode(node()).first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) return wrap(m_doc, c.internal_object());
    }
    return nullptr;
}

XmlPtr XmlElement::AnotherReference() const {
    return wrap(m_doc, node());
}

int32_t XmlElement::MoveToNextSibling() {
    for (auto c = asNode(node()).next_sibling(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) {
            m_node = c.internal_object();
            return 1;
        }
    }
    return 0;
}

XmlPtr XmlElement::NextWithTag(const XmlPtr& after, const std::string& tag) const {
    node();
    pugi::xml_node n;
    if (!after) {
        n = m_doc->doc.document_element();
    } else {
        if (after->m_doc != m_doc)
            raiseError(RunError::InvalidCall, "The element belongs to another document", "XmlElement");
        // The next node in document order: first child, else the next sibling of it or an ancestor.
        auto cur = asNode(after->node());
        if (cur.first_child()) {
            n = cur.first_child();
        } else {
            while (cur && !cur.next_sibling()) cur = cur.parent();
            n = cur ? cur.next_sibling() : pugi::xml_node();
        }
    }
    while (n) {
        if (n.type() == pugi::node_element && tag == n.name()) return wrap(m_doc, n.internal_object());
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && !n.next_sibling()) n = n.parent();
        if (n) n = n.next_sibling();
    }
    return nullptr;
}

void XmlElement::GoToRoot() {
    auto root = m_doc->doc.document_element();
    if (!root) raiseError(RunError::ObjectNotSet, "The document has no root element", "XmlElement");
    m_node = root.internal_object();
}

XmlPtr XmlElement::FetchFromUrl(const std::string& hostAndPath, const net::TransferOptions& options,
                                std::string* failure) const {
    const auto body = net::fetchText(options.siteScheme + "://" + hostAndPath, options, failure);
    if (!body) return nullptr;
    auto doc = create();
    if (doc->LoadFromText(*body)) return doc;
    if (failure) *failure = "the answer is not an XML document";
    return nullptr;
}

int32_t XmlElement::DecipherContent(const std::string& passphrase) {
    auto n = asNode(node());
    // The element's tag is what the text was sealed for: a text moved to another element fails.
    const auto plain = crypto::decipherText(n.name(), n.text().get(), passphrase);
    if (!plain) return 0;
    n.text().set(plain->c_str());
    return 1;
}

XmlElement& deref(const XmlPtr& element) {
    if (!element) raiseError(RunError::ObjectNotSet);
    return *element;
}

}  // namespace vutra::xml

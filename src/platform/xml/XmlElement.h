#pragma once
// The XML document component: an object refers to one element of a parsed document. Named items
// are child elements (tag = name, text = value); named values are attributes. Every element keeps
// its document alive. A failing call raises a run-time error for the caller's handler; a zero
// flag is an ordinary result.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/automation/Variant.h"
#include "platform/net/TransferOptions.h"

namespace pugi {
class xml_document;
}

namespace vutra::xml {

class XmlElement;
using XmlPtr = std::shared_ptr<XmlElement>;

class XmlElement : public automation::Object {
  public:
    // A new document: an empty root element tagged "root".
    static XmlPtr create();

    std::string typeName() const override { return "XmlElement"; }

    int32_t LoadFromFile(const std::string& path);  // replaces the document; this becomes its root
    int32_t LoadFromText(const std::string& text);
    // Writes the whole document to a temporary file beside `path`, then renames it into place.
    // A private file (an error record) is readable by its owner only.
    int32_t SaveToFile(const std::string& path, bool privateFile = false);
    std::string GetXml() const;  // declaration, two-space indent, LF line ends
    // Why this object's last LoadFromFile or SaveToFile failed, fit to follow a path ("is a folder",
    // "not XML at line 3", "Permission denied"); empty after one that succeeded.
    const std::string& fileFailure() const { return m_fileFailure; }

    void SetTag(const std::string& tag);
    std::string GetTag() const;
    std::string GetContent() const;
    int32_t ChildCount() const;
    int32_t HasItem(const std::string& name) const;
    std::string GetItem(const std::string& name) const;  // empty when absent
    int32_t HasValue(const std::string& name) const;
    std::string GetValue(const std::string& name) const;  // empty when absent
    void SetValue(const std::string& name, const std::string& text);
    void PutValue(const std::string& name, const std::string& text);
    XmlPtr AddChild(const std::string& tag, const std::string& text);
    XmlPtr ChildByTag(const std::string& tag) const;  // null when none
    XmlPtr GetFirstChild() const;                     // null when none
    int32_t MoveToNextSibling();                      // moves this reference; 0 when none
    XmlPtr AnotherReference() const;                  // to this element, moving on its own
    // The next element with `tag` after `after` in document order, the first when `after` is null.
    XmlPtr NextWithTag(const XmlPtr& after, const std::string& tag) const;
    void GoToRoot();
    // True when both refer to the same element of the same document.
    bool IsSameElement(const XmlElement& other) const {
        return m_doc == other.m_doc && m_node == other.m_node;
    }
    // GET of the options' siteScheme + "://" + hostAndPath (trusting their caFile too), parsed;
    // null on any failure, and then `failure` (when given) says why.
    XmlPtr FetchFromUrl(const std::string& hostAndPath, const net::TransferOptions& options,
                        std::string* failure = nullptr) const;
    // Replaces this element's enciphered text by the plain text; 0 when it does not decipher as
    // a text sealed for this element's tag.
    int32_t DecipherContent(const std::string& passphrase);

  private:
    struct Doc;
    XmlElement(std::shared_ptr<Doc> doc, void* node);
    void* node() const;  // the element, checked to exist
    static XmlPtr wrap(const std::shared_ptr<Doc>& doc, const void* node);
    int32_t adopt(std::shared_ptr<Doc> doc);

    std::shared_ptr<Doc> m_doc;
    void* m_node;  // pugi::xml_node_struct*, kept opaque so that only this component sees pugixml
    std::string m_fileFailure;
};

// Raises error 91 (object variable not set) for a null element, as using it would.
XmlElement& deref(const XmlPtr& element);

}  // namespace vutra::xml

// The XML document component on the forms the program reads and writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "errors/Procedure.h"
#include "platform/xml/XmlElement.h"

using vutra::xml::XmlElement;
using vutra::xml::XmlPtr;

namespace {

const char* kInstructions =
    R"(<vars ver="2" ftp_src="pub/velmora">)"
    R"(<file title="Core library" pname="core/libcore.so" name="libcore.so"/>)"
    R"(<file title="Help" pname="help.zip" name="help.zip"><file title="nested" name="n"/></file>)"
    R"(<note/>)"
    R"(<file title="Last" pname="last.bin" name="last.bin"/></vars>)";

XmlPtr load(const std::string& text) {
    auto doc = XmlElement::create();
    EXPECT_EQ(doc->LoadFromText(text), 1);
    return doc;
}

// Runs `op` where a failure is trapped instead of ending the program; true when it raised `number`.
template <class F>
bool raises(int number, F&& op) {
    vutra::ErrorTrap trap;
    try {
        op();
    } catch (const vutra::TrappedError& e) {
        return e.info().number == number;
    }
    return false;
}

}  // namespace

TEST(XmlElement, ReadsItemsAsChildElementsAndValuesAsAttributes) {
    auto env = load("<env><app_ver>5.2.1</app_ver><silent>true</silent><empty/></env>");
    EXPECT_EQ(env->HasItem("app_ver"), 1);
    EXPECT_EQ(env->GetItem("app_ver"), "5.2.1");
    EXPECT_EQ(env->HasItem("user"), 0);
    EXPECT_EQ(env->GetItem("user"), "");
    EXPECT_EQ(env->GetItem("empty"), "");
    EXPECT_EQ(env->HasValue("app_ver"), 0);

    auto vars = load(kInstructions);
    EXPECT_EQ(vars->HasValue("ver"), 1);
    EXPECT_EQ(vars->GetValue("ver"), "2");
    EXPECT_EQ(vars->GetValue("missing"), "");
    EXPECT_EQ(vars->ChildCount(), 4);
}

TEST(XmlElement, TitleWalkAndChildWalkSeeTheirOwnEntries) {
    auto vars = load(kInstructions);
    std::vector<std::string> titles;
    for (XmlPtr n = vars->NextWithTag(nullptr, "file"); n; n = vars->NextWithTag(n, "file")) {
        titles.push_back(n->GetValue("title"));
    }
    // Document order reaches nested entries too.
    EXPECT_EQ(titles, (std::vector<std::string>{"Core library", "Help", "nested", "Last"}));

    std::vector<std::string> children;
    XmlPtr c = vars->GetFirstChild();
    ASSERT_TRUE(c);
    do {
        children.push_back(c->GetValue("title"));
    } while (c->MoveToNextSibling());
    EXPECT_EQ(children, (std::vector<std::string>{"Core library", "Help", "", "Last"}));
    EXPECT_EQ(vars->ChildByTag("note")->ChildCount(), 0);
    EXPECT_FALSE(vars->ChildByTag("absent"));
}

TEST(XmlElement, ElementsKeepTheirDocumentAlive) {
    XmlPtr child;
    {
        auto doc = load(kInstructions);
        child = doc->GetFirstChild();
    }
    EXPECT_EQ(child->GetValue("name"), "libcore.so");
    child->GoToRoot();
    EXPECT_EQ(child->GetValue("ver"), "2");

    // A reload moves this reference to the new document; older elements keep the old one.
    auto doc = load(kInstructions);
    XmlPtr first = doc->GetFirstChild();
    EXPECT_EQ(doc->LoadFromText("<other a='1'/>"), 1);
    EXPECT_EQ(first->GetValue("title"), "Core library");
    EXPECT_EQ(doc->GetValue("a"), "1");
}

TEST(XmlElement, AFailedLoadLeavesAnEmptyDocumentThatStillTakesChildren) {
    vutra::test::TempDir dir;
    auto doc = XmlElement::create();
    for (const std::string& path : {dir.path() + "missing.xml", dir.path()}) {
        EXPECT_EQ(doc->LoadFromFile(path), 0) << path;
        EXPECT_EQ(doc->ChildCount(), 0);
        EXPECT_EQ(doc->GetItem("app_ver"), "");
    }
    vutra::test::writeFile(dir.path() + "bad.xml", "<env><app_ver>1</env>");
    EXPECT_EQ(doc->LoadFromFile(dir.path() + "bad.xml"), 0);
    EXPECT_EQ(doc->GetItem("app_ver"), "");
    doc->AddChild("command_line", "x");
    EXPECT_EQ(doc->GetItem("command_line"), "x");
}

// A file over 64 MiB is not read at all: it would cost twice its size in memory.
TEST(XmlElement, AFileOver64MiBIsAFailedLoad) {
    vutra::test::TempDir dir;
    const std::string path = dir.path() + "big.xml";
    vutra::test::writeFile(path, "<env><app_ver>1</app_ver></env>");
    ASSERT_EQ(::truncate(path.c_str(), (off_t{64} << 20) + 1), 0);  // sparse: costs no disk
    auto doc = XmlElement::create();
    EXPECT_EQ(doc->LoadFromFile(path), 0);
    EXPECT_EQ(doc->fileFailure(), "is larger than 64 MiB");
    EXPECT_EQ(doc->GetItem("app_ver"), "");
}

TEST(XmlElement, WritesDeclarationIndentAndKeepsTextAsIs) {
    auto doc = XmlElement::create();
    doc->SetTag("errs");
    doc->AddChild("error", "a < b & \"c\"  ");
    EXPECT_EQ(doc->GetXml(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<errs>\n  <error>a &lt; b &amp; \"c\"  "
              "</error>\n</errs>\n");
    auto back = load(doc->GetXml());
    EXPECT_EQ(back->GetItem("error"), "a < b & \"c\"  ");
}

TEST(XmlElement, SetValueAddsOrReplacesAnAttribute) {
    auto vars = load(kInstructions);
    XmlPtr e = vars->GetFirstChild();
    e->SetValue("downloaded", "0");
    e->PutValue("downloaded", "1");
    EXPECT_EQ(e->GetValue("downloaded"), "1");
    EXPECT_NE(vars->GetXml().find(R"(name="libcore.so" downloaded="1")"), std::string::npos);
}

TEST(XmlElement, SaveIsAllOrNothing) {
    vutra::test::TempDir dir;
    auto doc = load(kInstructions);
    EXPECT_EQ(doc->SaveToFile(dir.path() + "out.xml"), 1);
    EXPECT_EQ(vutra::test::readFile(dir.path() + "out.xml"), doc->GetXml());
    // A missing folder or a folder in the file's place: nothing written, no temporary left.
    EXPECT_EQ(doc->SaveToFile(dir.path() + "nofolder/out.xml"), 0);
    ASSERT_EQ(::mkdir((dir.path() + "taken").c_str(), 0700), 0);
    vutra::test::writeFile(dir.path() + "taken/x", "x");
    EXPECT_EQ(doc->SaveToFile(dir.path() + "taken"), 0);
    EXPECT_EQ(vutra::test::listFolder(dir.path()), (std::vector<std::string>{"out.xml", "taken"}));
}

TEST(XmlElement, FailingCallsRaiseForTheCallersHandler) {
    auto doc = XmlElement::create();
    EXPECT_TRUE(raises(5, [&] { doc->SetTag(""); }));
    EXPECT_TRUE(raises(5, [&] { doc->AddChild("bad tag", ""); }));
    EXPECT_TRUE(raises(91, [&] { vutra::xml::deref(doc->GetFirstChild()).GetContent(); }));
    auto other = load(kInstructions);
    EXPECT_TRUE(raises(5, [&] { doc->NextWithTag(other->GetFirstChild(), "file"); }));
}

namespace {

std::string nested(int depth, const std::string& inner = "x") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    s += inner;
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
}

}  // namespace

TEST(XmlElement, NestingBeyondTheBoundIsAFailedLoadFromTextAndFile) {
    vutra::test::TempDir dir;
    struct Case {
        int depth;
        int32_t loads;
    } const cases[] = {{1, 1}, {256, 1}, {257, 0}, {200000, 0}};
    for (const auto& c : cases) {
        auto doc = XmlElement::create();
        EXPECT_EQ(doc->LoadFromText(nested(c.depth)), c.loads) << c.depth;
        vutra::test::writeFile(dir.path() + "deep.xml", nested(c.depth));
        EXPECT_EQ(doc->LoadFromFile(dir.path() + "deep.xml"), c.loads) << c.depth;
        if (!c.loads) {
            EXPECT_EQ(doc->ChildCount(), 0);
        }
    }
}

TEST(XmlElement, ADocumentBuiltDeeperThanTheBoundIsWrittenWholeWithoutIndentation) {
    vutra::test::TempDir dir;
    auto doc = XmlElement::create();
    XmlPtr e = doc;
    for (int i = 0; i < 50000; ++i) e = e->AddChild("a", "");
    e->SetValue("v", "<&>");
    const std::string xml = doc->GetXml();
    // Indented, this would be about five gigabytes.
    EXPECT_LT(xml.size(), 400000u);
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root><a><a>", 0), 0u);
    EXPECT_NE(xml.find(R"(<a v="&lt;&amp;>"/></a>)"), std::string::npos);
    EXPECT_EQ(doc->SaveToFile(dir.path() + "deep.xml"), 1);
    EXPECT_EQ(vutra::test::readFile(dir.path() + "deep.xml"), xml);
}

TEST(XmlElement, OnlyARegularFileLoadsAndOpeningNeverWaits) {
    vutra::test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() + "fifo").c_str(), 0600), 0);
    auto doc = XmlElement::create();
    for (const std::string& path :
         {dir.path() + "fifo", std::string("/dev/null"), std::string("/dev/zero"), dir.path()}) {
        EXPECT_EQ(doc->LoadFromFile(path), 0) << path;
    }
    // A symlink to a regular file is that file.
    vutra::test::writeFile(dir.path() + "real.xml", "<env><user>ann</user></env>");
    ASSERT_EQ(::symlink((dir.path() + "real.xml").c_str(), (dir.path() + "link.xml").c_str()), 0);
    EXPECT_EQ(doc->LoadFromFile(dir.path() + "link.xml"), 1);
    EXPECT_EQ(doc->GetItem("user"), "ann");
}

TEST(XmlElement, EntitiesAreNeverExpanded) {
    const std::string bomb =
        R"(<!DOCTYPE env [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
        R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY ext SYSTEM "file:///etc/passwd">]>)"
        R"(<env><user>&c;</user><install_dir>&ext;</install_dir></env>)";
    auto doc = XmlElement::create();
    doc->LoadFromText(bomb);
    EXPECT_EQ(doc->GetItem("user").find("aaaa"), std::string::npos);
    EXPECT_EQ(doc->GetItem("install_dir").find("root:"), std::string::npos);
}

// The value dump formatter, the exception names and the report frame, in process.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "errors/Dump.h"
#include "errors/Procedure.h"
#include "errors/Support.h"
#include "platform/automation/Variant.h"

namespace vutra {
namespace {

using automation::Collection;
using automation::Object;
using automation::SafeArray;
using automation::Variant;

struct Named : Object {
    explicit Named(std::string n) : name(std::move(n)) {}
    std::string typeName() const override { return name; }
    std::string name;
};

// An object whose default value is a text, or whose default value fails.
struct WithDefault : Object {
    explicit WithDefault(std::optional<Variant> v, bool fail = false) : value(std::move(v)), fails(fail) {}
    std::string typeName() const override { return "WithDefault"; }
    std::optional<Variant> defaultValue() const override {
        if (fails) raiseError(5);
        return value;
    }
    std::optional<Variant> value;
    bool fails;
};

// Claims to be a collection but fails to enumerate.
struct BrokenCollection : Collection {
    std::vector<Variant> enumerate() const override { raiseError(91); }
};

Variant array(std::vector<SafeArray::Bounds> bounds, std::vector<Variant> elements,
              automation::VarType type = automation::vtBstr) {
    auto a = std::make_shared<SafeArray>(type, bounds);
    // Elements in storage order: first index slowest.
    std::vector<int32_t> idx;
    for (auto& b : bounds) idx.push_back(b.lower);
    for (auto& e : elements) {
        a->at(idx) = e;
        for (size_t k = idx.size(); k-- > 0;) {
            if (++idx[k] <= bounds[k].upper) break;
            idx[k] = bounds[k].lower;
        }
    }
    return Variant(a);
}

Variant collection(std::vector<Variant> members) {
    return Variant(std::make_shared<Collection>(std::move(members)));
}

struct Case {
    const char* label;
    std::string name;
    Variant value;
    int32_t indent;
    std::string expected;
};

// Test lists show the case's label, not its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

const std::string kNul("a\0b\0", 4);

std::vector<Case> cases() {
    auto selfish = std::make_shared<Collection>();
    return {
        {"text", "m_sURL", "abc", 0, "<m_sURL>abc</m_sURL>\r\n"},
        {"empty text", "vbcsComponentID", "", 0, "<vbcsComponentID></vbcsComponentID>\r\n"},
        {"integer", "g_lngSilent", int32_t{3}, 0, "<g_lngSilent>3</g_lngSilent>\r\n"},
        {"negative 16-bit", "i", int16_t{-7}, 0, "<i>-7</i>\r\n"},
        {"booleans", "b", true, 0, "<b>True</b>\r\n"},
        {"false at indent 4", "b", false, 4, "    <b>False</b>\r\n"},
        {"double", "d", 2.5, 0, "<d>2.5</d>\r\n"},
        {"currency", "c", Variant::currency(-12345), 0, "<c>-1.2345</c>\r\n"},
        {"date", "t", Variant::date(45000.5), 0, "<t>2023-03-15 12:00:00</t>\r\n"},
        {"byte", "y", Variant::byte(255), 0, "<y>255</y>\r\n"},
        {"markup kept as is", "s", "<a>&\r\n", 0, "<s><a>&\r\n</s>\r\n"},
        {"two NULs", "s", kNul, 0, "<s>a{Null}b{Null}</s>\r\n"},
        {"empty", "v", Variant(), 0, "<v>{Empty}</v>\r\n"},
        {"null", "v", Variant::null(), 2, "  <v>{Null}</v>\r\n"},
        {"error value", "vOpt", Variant::error(static_cast<int32_t>(0x80020004)), 0, "<vOpt></vOpt>\r\n"},
        {"empty object reference", "kxmlVars", Variant(std::shared_ptr<Object>()), 0,
         "<kxmlVars>{Nothing}</kxmlVars>\r\n"},
        {"object", "m_katFTP", Variant(std::make_shared<Named>("FtpClient")), 0,
         "<m_katFTP>{FtpClient}</m_katFTP>\r\n"},
        {"empty data object", "u", Variant::dataObject(nullptr), 0, "<u>{Nothing}</u>\r\n"},
        {"data object", "u", Variant::dataObject(std::make_shared<Named>("X")), 0, "<u>{DataObject}</u>\r\n"},
        {"record", "r", Variant::record("tWinInetDLLVersion"), 0, "<r>{UDT - tWinInetDLLVersion}</r>\r\n"},
        {"default value", "o", Variant(std::make_shared<WithDefault>(Variant("dv"))), 0, "<o>dv</o>\r\n"},
        {"failing default value", "o", Variant(std::make_shared<WithDefault>(std::nullopt, true)), 0,
         "{Error 5 formatting for output}"},
        {"unconvertible kind", "v", Variant::ofUnsupportedType(14), 0, "{Error 13 formatting for output}"},
        {"element name closes with bare name", "aFiles Index=\"1\"", Variant(), 2,
         "  <aFiles Index=\"1\">{Empty}</aFiles>\r\n"},
        {"one-dimensional array", "aFiles", array({{0, 1}}, {"x", "y"}), 0,
         "<aFiles>\r\n  <aFiles Index=\"0\">x</aFiles>\r\n  <aFiles Index=\"1\">y</aFiles>\r\n</aFiles>\r\n"},
        {"never dimensioned", "aFiles", Variant(std::make_shared<SafeArray>(automation::vtBstr)), 0,
         "<aFiles>\r\n{UnInitialised Array}</aFiles>\r\n"},
        {"two dimensions", "aFiles", array({{1, 1}, {0, 1}}, {"x", "y"}), 0,
         "<aFiles>\r\n  <aFiles Index=\"1,0\">x</aFiles>\r\n  <aFiles "
         "Index=\"1,1\">y</aFiles>\r\n</aFiles>\r\n"},
        {"two dimensions, first slowest", "a",
         array({{1, 2}, {0, 1}}, {int32_t{1}, int32_t{2}, int32_t{3}, int32_t{4}}, automation::vtI4), 0,
         "<a>\r\n  <a Index=\"1,0\">1</a>\r\n  <a Index=\"1,1\">2</a>\r\n  <a Index=\"2,0\">3</a>\r\n  <a "
         "Index=\"2,1\">4</a>\r\n</a>\r\n"},
        {"three dimensions", "a", array({{0, 0}, {0, 0}, {-1, 0}}, {"p", "q"}), 2,
         "  <a>\r\n    <a Index=\"0,0,-1\">p</a>\r\n    <a Index=\"0,0,0\">q</a>\r\n  </a>\r\n"},
        {"uninitialised second dimension", "a", array({{0, 1}, {0, 0, false}}, {}), 0,
         "<a>\r\n{UnInitialised Array Dimension 2}{UnInitialised Array Dimension 2}</a>\r\n"},
        {"uninitialised third dimension", "a", array({{0, 0}, {0, 1}, {0, 0, false}}, {}), 0,
         "<a>\r\n{UnInitialised Array Dimension 3}{UnInitialised Array Dimension 3}</a>\r\n"},
        {"four dimensions", "a", array({{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {"z"}), 0,
         "<a>\r\n{Dump truncated at 4 dimensions}</a>\r\n"},
        {"failing element goes on with the next", "a",
         array({{0, 1}}, {Variant::ofUnsupportedType(14), "ok"}, automation::vtVariant), 0,
         "<a>\r\n{Error 13 formatting for output}  <a Index=\"1\">ok</a>\r\n</a>\r\n"},
        {"empty collection", "col", collection({}), 2, "  <col>\r\n  </col>\r\n"},
        {"collection", "col", collection({"a", int32_t{2}}), 0,
         "<col>\r\n  <col[1]>a</col[1]>\r\n  <col[2]>2</col[2]>\r\n</col>\r\n"},
        {"nested collection", "c", collection({collection({"x", Variant()})}), 0,
         "<c>\r\n  <c[1]>\r\n    <c[1][1]>x</c[1][1]>\r\n    <c[1][2]>{Empty}</c[1][2]>\r\n  "
         "</c[1]>\r\n</c>\r\n"},
        {"collection that fails to enumerate", "c", Variant(std::make_shared<BrokenCollection>()), 0,
         "{Error 91 formatting for output}"},
        {"array of collections", "a", array({{0, 0}}, {collection({"m"})}, automation::vtVariant), 0,
         "<a>\r\n  <a Index=\"0\">\r\n    <a Index=\"0\"[1]>m</a>\r\n  </a>\r\n</a>\r\n"},
        {"password", "m_sPassword", kPasswordMask, 0, "<m_sPassword>********</m_sPassword>\r\n"},
    };
}

class FormatTest : public ::testing::TestWithParam<Case> {};

TEST_P(FormatTest, WritesTheExpectedText) {
    const Case& c = GetParam();
    EXPECT_EQ(vbcsFormatVariable(c.name, c.value, c.indent), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Dump, FormatTest, ::testing::ValuesIn(cases()), [](const auto& p) {
    std::string s;
    for (char ch : std::string(p.param.label)) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return s;
});

// The fixed texts of the handler: record locals and the password mask.
TEST(Dump, RecordLocalAndPassword) {
    EXPECT_EQ(dumpRecordLocal("WFD", "WIN32_FIND_DATA"), "<WFD>{WIN32_FIND_DATA}</WFD>");
    EXPECT_EQ(dumpPassword("sPW"), "<sPW>********</sPW>\r\n");
}

// Variables dumped under their own names, in the order written; a reference to one of the
// program's objects dumps as that object; blanks around a name never reach it.
TEST(Dump, VariablesUnderTheirOwnNames) {
    const std::string strName = "a";
    const int16_t i = -7;
    const bool blnDone = true;
    const std::shared_ptr<Named> kxmlNone;
    const auto m_katFTP = std::make_shared<Named>("FtpClient");
    EXPECT_EQ(
        VUTRA_DUMP(strName, i, blnDone, kxmlNone, m_katFTP),
        "<strName>a</strName>\r\n<i>-7</i>\r\n<blnDone>True</blnDone>\r\n<kxmlNone>{Nothing}</kxmlNone>\r\n"
        "<m_katFTP>{FtpClient}</m_katFTP>\r\n");
    EXPECT_EQ(dumpEach("a,b ,  c", 1, 2, 3), "<a>1</a>\r\n<b>2</b>\r\n<c>3</c>\r\n");
}

// A collection that holds itself ends at the depth budget instead of recursing for ever: members
// get at most 3 levels.
TEST(Dump, SelfContainingCollectionStopsAtTheDepthBudget) {
    auto self = std::make_shared<Collection>();
    self->add(Variant(std::static_pointer_cast<Object>(self)));
    const std::string text = vbcsFormatVariable("c", Variant(std::static_pointer_cast<Object>(self)), 0);
    EXPECT_EQ(text,
              "<c>\r\n"
              "  <c[1]>\r\n"
              "    <c[1][1]>\r\n"
              "      <c[1][1][1]>\r\n"
              "        <c[1][1][1][1]>{Dump truncated: nested too deep}</c[1][1][1][1]>\r\n"
              "      </c[1][1][1]>\r\n"
              "    </c[1][1]>\r\n"
              "  </c[1]>\r\n"
              "</c>\r\n");
    self->clear();  // breaks the cycle
}

TEST(Dump, UninitialisedDimensionIsOnlySubscriptFailure) {
    const Variant never(std::make_shared<SafeArray>(automation::vtBstr));
    const Variant one = array({{0, 1}}, {"x", "y"});
    EXPECT_TRUE(vbcsIsUninitialisedDimension(never, 1));
    EXPECT_FALSE(vbcsIsUninitialisedDimension(one, 1));
    EXPECT_TRUE(vbcsIsUninitialisedDimension(one, 2));
    EXPECT_FALSE(vbcsIsUninitialisedDimension(Variant("not an array"), 1));  // type mismatch, not 9
}

TEST(Dump, FailuresInsideTheFormatterDoNotReachTheProcedure) {
    // Inside a running procedure a failing dump must stay in the formatter, not start a report.
    Procedure proc{"modTest", "T", {}};
    proc.at(5);
    EXPECT_EQ(vbcsFormatVariable("o", Variant(std::make_shared<WithDefault>(std::nullopt, true)), 0),
              "{Error 5 formatting for output}");
}

struct NameCase {
    uint32_t code;
    std::string name;
};

TEST(ExceptionName, InsideAndOutsideTheTable) {
    const NameCase names[] = {
        {0xC0000005, "Access Violation"},       {0xC00000FD, "Stack Overflow"},
        {0xC0000094, "Integer Divide By Zero"}, {0xC000008E, "Divide By Zero"},
        {0xC000013A, "Control-C Exit"},         {0x80000001, "Guard Page Violation"},
        {0xC0000017, "Unknown (&HC0000017)"},   {5, "Unknown (&H00000005)"},
        {0xFFFFFFFF, "Unknown (&HFFFFFFFF)"},
    };
    for (const auto& n : names) EXPECT_EQ(vbcsExceptionName(n.code), n.name) << std::hex << n.code;
}

TEST(Report, FrameAroundTheTexts) {
    const std::string r = reportText("{None}", "<m>1</m>\r\n", "{None}");
    EXPECT_EQ(
        r.rfind(
            "<Variables>\r\n<LocalVariables>\r\n{None}</LocalVariables>\r\n<ModuleVariables>\r\n<m>1</m>\r\n"
            "</ModuleVariables>\r\n<GlobalVariables>\r\n<g_strEnv>",
            0),
        0u);
    const std::string tail =
        "<vbcsErrorSource>" + vbcsErrorSource +
        "</vbcsErrorSource>\r\n</GlobalVariables>\r\n</Variables>\r\n<Parameters>\r\n{None}</Parameters>";
    ASSERT_GE(r.size(), tail.size());
    EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
}

TEST(Report, FallbackMessage) {
    EXPECT_EQ(
        fallbackMessage("modGlobal", "Main", 120, "Object variable or With block variable not set", 91),
        "vutra has encountered a problem. We are sorry for the inconvenience.\r\n\r\nModule: modGlobal\r\n"
        "Procedure: Main\r\nLine Number: 120\r\n\r\nObject variable or With block variable not set (91)");
    const std::string negative = fallbackMessage("m", "p", 0, "d", -5);
    const std::string tail = "Line Number: 0\r\n\r\nd (-5)";
    EXPECT_EQ(negative.substr(negative.size() - tail.size()), tail);
}

}  // namespace
}  // namespace vutra

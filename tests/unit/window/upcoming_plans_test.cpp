#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/UpcomingPlans.h"

namespace vutra {
namespace {

// A list of entries under one root: "file" entries named by their "name", "x" names one to refuse,
// and a "note" that is no entry.
class UpcomingPlansTest : public ::testing::Test {
  protected:
    xml::XmlPtr list(const std::vector<std::string>& names) {
        root = xml::XmlElement::create();
        root->SetTag("vars");
        for (const auto& name : names) {
            if (name == "note") {
                root->AddChild("note", "");
            } else {
                root->AddChild("file", "")->SetValue("name", name);
            }
        }
        return root->GetFirstChild();
    }
    UpcomingPlans::Plan plan() {
        return [this](xml::XmlElement& entry) -> std::optional<net::FileRequest> {
            ++planned;
            const std::string name = entry.GetValue("name");
            if (name == "x") return std::nullopt;
            net::FileRequest f;
            f.remotePath = name;
            return f;
        };
    }
    static std::string names(const std::vector<net::UpcomingFile>& files) {
        std::string out;
        for (const auto& f : files) out += f.remotePath;
        return out;
    }
    xml::XmlPtr root;
    int planned = 0;
};

// Each turn's window: the next files after the turn's own, refused ones and other elements
// passed over, fewer at the end of the list.
TEST_F(UpcomingPlansTest, EachTurnSeesTheNextFilesAfterItsOwn) {
    UpcomingPlans plans(list({"a", "b", "note", "x", "c", "x", "d", "e"}), plan());
    const std::vector<std::string> expected = {"bc", "cd", "cd", "de", "de", "e", ""};
    for (size_t turn = 0; turn < expected.size(); ++turn) {
        SCOPED_TRACE(turn);
        EXPECT_EQ(names(plans.next(2)), expected[turn]);
    }
    // Every entry was planned once, however many windows it was in.
    EXPECT_EQ(planned, 6);
}

// A long list is planned only as far as the window reaches.
TEST_F(UpcomingPlansTest, PlansNoFurtherThanTheWindow) {
    std::vector<std::string> many(10000, "f");
    UpcomingPlans plans(list(many), plan());
    EXPECT_EQ(plans.next(4).size(), 4u);
    EXPECT_EQ(plans.next(4).size(), 4u);
    EXPECT_EQ(planned, 5);
}

}  // namespace
}  // namespace vutra

// The attribute files as the operator handles them in the window: check box, browse,
// size rules and messages, cancel, uncheck, and Start refusing while a checked item has
// no contents.

#include <gtest/gtest.h>

#include "tests/gui/station_fixture.h"

namespace prov::test {
namespace {

class AttributeFilesTest : public StationFixture {
protected:
    void SetUp() override {
        WriteGoodData();
        ASSERT_EQ(InitStation(), 1);
    }
    std::string File(const std::string& name, size_t size) {
        return m_dir.Write(name, std::string(size, 'a'));
    }
    // Checks the item's box and browses for `path` (nullopt: the operator cancels).
    void Browse(ControlId browse, std::optional<std::string> path) {
        m_window.QueueOpenFileAnswer(std::move(path));
        ASSERT_TRUE(m_window.Click(browse));
    }
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& box : m_window.MessageBoxes()) {
            texts.push_back(box.text);
        }
        return texts;
    }
    // Presses Start; true when the run began. Stops it again so the next step starts idle.
    bool StartAccepted() {
        m_window.Click(kIdcStart);
        const bool running = m_dlg->IsRunning();
        if (running) {
            m_window.Click(kIdcStart);
        }
        return running;
    }
};

struct SizeCase {
    ControlId check;
    ControlId browse;
    ControlId field;
    size_t size;
    bool accepted;
};
// Exactly 1052 bytes for the permanent attributes, exactly 256 for the certificate item.
constexpr SizeCase kSizeCases[] = {
    {kIdcPermAttrCheck, kIdcBrowsePermAttr, kIdcPermAttrPath, 1052, true},
    {kIdcPermAttrCheck, kIdcBrowsePermAttr, kIdcPermAttrPath, 1051, false},
    {kIdcPermAttrCheck, kIdcBrowsePermAttr, kIdcPermAttrPath, 1053, false},
    {kIdcPermAttrCheck, kIdcBrowsePermAttr, kIdcPermAttrPath, 256, false},
    {kIdcPermAttrCheck, kIdcBrowsePermAttr, kIdcPermAttrPath, 0, false},
    {kIdcPermAttrCerCheck, kIdcBrowsePermAttrCer, kIdcPermAttrCerPath, 256, true},
    {kIdcPermAttrCerCheck, kIdcBrowsePermAttrCer, kIdcPermAttrCerPath, 1052, false},
    {kIdcPermAttrCerCheck, kIdcBrowsePermAttrCer, kIdcPermAttrCerPath, 255, false},
};

class AttributeSizeTest : public AttributeFilesTest,
                          public ::testing::WithParamInterface<SizeCase> {};

TEST_P(AttributeSizeTest, WrongSizeDropsEvenAGoodFileLoadedBefore) {
    const SizeCase& c = GetParam();
    ASSERT_TRUE(m_window.Click(c.check));
    // A good file first, so a refused one must also drop it.
    const std::string goodPath = File("good.bin", c.check == kIdcPermAttrCheck ? 1052 : 256);
    Browse(c.browse, goodPath);
    ASSERT_EQ(m_window.GetText(c.field), goodPath);

    const std::string path = File("chosen.bin", c.size);
    Browse(c.browse, path);
    const auto boxes = BoxTexts();
    if (c.accepted) {
        EXPECT_EQ(m_window.GetText(c.field), path);
        EXPECT_TRUE(boxes.empty());
        EXPECT_TRUE(StartAccepted());
    } else {
        EXPECT_EQ(m_window.GetText(c.field), "");
        EXPECT_EQ(boxes, std::vector<std::string>{"File Size Error!"});
        EXPECT_FALSE(StartAccepted()) << "a checked item without contents blocks Start";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AttributeSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) {
                             return std::to_string(info.param.check) + "_" +
                                    std::to_string(info.param.size);
                         });

TEST_F(AttributeFilesTest, MissingFileDropsTheContentsWithoutAMessage) {
    ASSERT_TRUE(m_window.Click(kIdcPermAttrCheck));
    Browse(kIdcBrowsePermAttr, File("good.bin", 1052));
    Browse(kIdcBrowsePermAttr, m_dir.File("gone.bin"));
    EXPECT_EQ(m_window.GetText(kIdcPermAttrPath), "");
    EXPECT_TRUE(m_window.MessageBoxes().empty());
    EXPECT_FALSE(StartAccepted());
}

TEST_F(AttributeFilesTest, CancelKeepsTheLoadedFile) {
    ASSERT_TRUE(m_window.Click(kIdcPermAttrCerCheck));
    const std::string path = File("cer.bin", 256);
    Browse(kIdcBrowsePermAttrCer, path);
    Browse(kIdcBrowsePermAttrCer, std::nullopt);
    EXPECT_EQ(m_window.GetText(kIdcPermAttrCerPath), path);
    EXPECT_TRUE(StartAccepted());
    // The dialog asked with the attribute filter, no initial directory and no title.
    const auto requests = m_window.OpenFileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].filter, "Key Database(*.bin)|*.bin|All File(*.*)|*.*||");
    EXPECT_EQ(requests[1].initialDir, "");
    EXPECT_EQ(requests[1].title, "");
}

TEST_F(AttributeFilesTest, UncheckingDropsTheFileAndRecheckingDoesNotBringItBack) {
    ASSERT_TRUE(m_window.Click(kIdcPermAttrCheck));
    EXPECT_TRUE(m_window.IsEnabled(kIdcBrowsePermAttr));
    EXPECT_FALSE(StartAccepted()) << "checked but empty";
    const std::string path = File("attr.bin", 1052);
    Browse(kIdcBrowsePermAttr, path);
    EXPECT_TRUE(StartAccepted());

    ASSERT_TRUE(m_window.Click(kIdcPermAttrCheck));  // off
    EXPECT_EQ(m_window.GetText(kIdcPermAttrPath), "");
    EXPECT_FALSE(m_window.IsEnabled(kIdcBrowsePermAttr));
    EXPECT_FALSE(m_window.IsEnabled(kIdcPermAttrPath));
    EXPECT_TRUE(StartAccepted()) << "an unchecked item does not block Start";

    ASSERT_TRUE(m_window.Click(kIdcPermAttrCheck));  // on again
    EXPECT_EQ(m_window.GetText(kIdcPermAttrPath), "");
    EXPECT_FALSE(StartAccepted()) << "the file has to be chosen anew";
    EXPECT_EQ(m_window.GetText(kIdcStart), "Start") << "a refused Start changes no caption";
    Browse(kIdcBrowsePermAttr, path);
    EXPECT_TRUE(StartAccepted());
}

TEST_F(AttributeFilesTest, BrowseButtonsWorkOnlyWhileTheirBoxIsChecked) {
    EXPECT_FALSE(m_window.Click(kIdcBrowsePermAttr));
    EXPECT_FALSE(m_window.Click(kIdcBrowsePermAttrCer));
    EXPECT_TRUE(m_window.OpenFileRequests().empty());
}

}  // namespace
}  // namespace prov::test

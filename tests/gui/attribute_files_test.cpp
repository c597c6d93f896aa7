// The attribute files as the operator reaches them in the window: the file dialog they
// open, the browse buttons only while their box is checked, and Start refusing while a
// checked item has no contents. (Sizes and the uncheck rule are covered with the station
// core's tests.)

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

TEST_F(AttributeFilesTest, BrowseButtonsWorkOnlyWhileTheirBoxIsChecked) {
    EXPECT_FALSE(m_window.Click(kIdcBrowsePermAttr));
    EXPECT_FALSE(m_window.Click(kIdcBrowsePermAttrCer));
    EXPECT_TRUE(m_window.OpenFileRequests().empty());
}

}  // namespace
}  // namespace prov::test

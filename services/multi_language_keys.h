#pragma once
// The [PROMPT] keys the program reads from the language file: the status and message
// texts looked up while it runs (CProvisorDlg::GetPromptText). A language file lacking
// one shows an empty text there, so start-up and check-config name every one missing.
// Every "IDS_" key used in the program's sources belongs in this table.

#include <string_view>

namespace prov {

inline constexpr std::string_view kPromptSection = "PROMPT";

inline constexpr std::string_view kPromptKeys[] = {
    "IDS_START_BUTTON",
    "IDS_STOP_BUTTON",
    "IDS_STOPPING_BUTTON",
    "IDS_LOADING_FW_BUTTON",
    "IDS_LOADING_FW_FAIL",
    "IDS_CREATE_JXCOMM_ERROR",
    "IDS_TESTING_DEVICE",
    "IDS_TEST_DEVICE_ERROR",
    "IDS_NO_MEM0RY",
    "IDS_WRITING_PERM_ATTR",
    "IDS_WRITING_RSA_PERM_ATTR",
    "IDS_WRITING_LOCK",
    "IDS_WRITE_PERM_ATTR_ERROR",
    "IDS_WRITE_RSA_PERM_ATTR_ERROR",
    "IDS_WRITE_LOCK_ERROR",
    "IDS_WRITE_KEY_OK",
    "IDS_WRITE_KEY_UNCONFIRMED",
    "IDS_LOCK_UNCONFIRMED",
};

}  // namespace prov

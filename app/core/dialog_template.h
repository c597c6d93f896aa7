#pragma once
// Dialog template 102, the station's main window, as data: every control with its id,
// kind, place and size in dialog units and its initial state. Both window
// implementations build the dialog from it.
#include <string>
#include <vector>

#include "platform/window/window_types.h"

namespace prov {

constexpr int kIddProvisorDialog = 102;

// Control ids of the main window.
enum MainDialogControl : ControlId {
    kIdcKeyFileButton = 1000,
    kIdcStart = 1001,
    kIdcExit = 1002,
    kIdcSuccessCaption = 1003,
    kIdcSuccessValue = 1004,
    kIdcFailureCaption = 1005,
    kIdcFailureValue = 1006,
    kIdcTotalCaption = 1007,
    kIdcTotalValue = 1008,
    kIdcKeyFileLabel = 1009,
    kIdcKeyCountLabel = 1010,
    kIdcUnusedCountLabel = 1012,
    kIdcCreateTimeLabel = 1014,
    kIdcDeviceList = 1016,
    kIdcPermAttrPath = 1017,
    kIdcPermAttrCerPath = 1018,
    kIdcPermAttrCaption = 1019,
    kIdcPermAttrCerCaption = 1020,
    kIdcBrowsePermAttr = 1021,
    kIdcBrowsePermAttrCer = 1022,
    kIdcLock = 1024,
    kIdcPermAttrCheck = 1026,
    kIdcPermAttrCerCheck = 1027,
    // Jobs that succeeded with an item the device never confirmed, below the total.
    kIdcUnconfirmedCaption = 1030,
    kIdcUnconfirmedValue = 1031,
};

// The dialog font's face as the template names it, and the faces tried in its place when
// it is not installed (CJK-capable faces first).
constexpr const char* kDialogFontFace = "宋体";
const std::vector<std::string>& DialogFontFallbacks();

// Template 102: 403 x 400 dialog units, 9-point dialog font, sizing frame, minimise and
// maximise boxes; the 25 controls in creation order.
const DialogTemplate& MainDialogTemplate();

// Pixel rectangle of a control of `dlg` for the given base units; an empty rectangle
// when the id is not in the template.
Rect ControlPixelRect(const DialogTemplate& dlg, ControlId id, const DialogBaseUnits& units);

// Client size in pixels of `dlg` for the given base units.
Rect DialogClientPixelRect(const DialogTemplate& dlg, const DialogBaseUnits& units);

}  // namespace prov

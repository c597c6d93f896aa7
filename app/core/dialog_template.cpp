/*
 * Holds the main window's template as one function-local static built on first use, plus lookups
 * that turn a control's dialog-unit rectangle into pixels for given base units. BuildMainTemplate
 * fills in the size, font and frame flags and the controls in creation order. MainDialogTemplate
 * hands out that shared copy. ControlPixelRect and DialogClientPixelRect both pass template
 * coordinates through DluRectToPixels, so every caller gets the same geometry from the same data.
 */
#include "app/core/dialog_template.h"

namespace prov {

namespace {

DialogTemplate BuildMainTemplate() {
    using K = ControlKind;
    DialogTemplate dlg;
    dlg.id = kIddProvisorDialog;
    dlg.cx = 403;
    dlg.cy = 400;
    dlg.fontPoints = 9;
    dlg.fontFace = kDialogFontFace;
    dlg.charSet = 134;
    dlg.sizingFrame = true;
    dlg.minimizeBox = true;
    dlg.maximizeBox = true;
    // id, kind, x, y, cx, cy, hidden, disabled
    dlg.controls = {
        {kIdcKeyFileButton, K::PushButton, 295, 127, 50, 28, true, false},
        {kIdcStart, K::PushButton, 178, 71, 50, 28, false, false},
        {kIdcExit, K::PushButton, 235, 71, 50, 28, false, false},
        {kIdcKeyFileLabel, K::Label, 7, 133, 276, 17, true, false},
        {kIdcKeyCountLabel, K::Label, 7, 111, 78, 17, true, false},
        {kIdcUnusedCountLabel, K::Label, 98, 111, 78, 17, true, false},
        {kIdcCreateTimeLabel, K::Label, 206, 111, 155, 17, true, false},
        {kIdcSuccessCaption, K::FontLabel, 303, 11, 38, 17, false, false},
        {kIdcSuccessValue, K::FontLabel, 355, 11, 38, 17, false, false},
        {kIdcFailureCaption, K::FontLabel, 303, 35, 38, 17, false, false},
        {kIdcFailureValue, K::FontLabel, 355, 35, 38, 17, false, false},
        {kIdcTotalCaption, K::FontLabel, 303, 63, 38, 17, false, false},
        {kIdcTotalValue, K::FontLabel, 355, 63, 38, 17, false, false},
        {kIdcDeviceList, K::GridList, 7, 112, 389, 281, false, false},
        {kIdcPermAttrPath, K::Edit, 29, 20, 239, 14, false, false, true},
        {kIdcPermAttrCerPath, K::Edit, 28, 53, 239, 14, false, false, true},
        {kIdcPermAttrCaption, K::Label, 7, 8, 85, 8, false, false},
        {kIdcPermAttrCerCaption, K::Label, 7, 39, 101, 8, false, false},
        {kIdcBrowsePermAttr, K::PushButton, 272, 20, 23, 14, false, false},
        {kIdcBrowsePermAttrCer, K::PushButton, 272, 53, 23, 14, false, false},
        {kIdcLock, K::CheckBox, 7, 80, 59, 10, false, true},
        {kIdcPermAttrCheck, K::CheckBox, 7, 22, 14, 10, false, false},
        {kIdcPermAttrCerCheck, K::CheckBox, 7, 55, 16, 10, false, false},
        {kIdcUnconfirmedCaption, K::FontLabel, 303, 87, 38, 17, false, false},
        {kIdcUnconfirmedValue, K::FontLabel, 355, 87, 38, 17, false, false},
    };
    return dlg;
}

}  // namespace

const std::vector<std::string>& DialogFontFallbacks() {
    // Built once on the first call; the template's own face comes first, before the fallbacks.
    static const std::vector<std::string> faces = {kDialogFontFace,       "SimSun",
                                                   "WenQuanYi Micro Hei", "WenQuanYi Zen Hei",
                                                   "Noto Sans CJK SC",    "Noto Serif CJK SC",
                                                   "AR PL UMing CN",      "Droid Sans Fallback"};
    return faces;
}

const DialogTemplate& MainDialogTemplate() {
    static const DialogTemplate dlg = BuildMainTemplate();
    return dlg;
}

Rect ControlPixelRect(const DialogTemplate& dlg, ControlId id, const DialogBaseUnits& units) {
    // Linear search in template order; the first control with the id wins.
    for (const ControlTemplate& c : dlg.controls) {
        if (c.id == id) {
            return DluRectToPixels(c.x, c.y, c.cx, c.cy, units);
        }
    }
    return {};
}

Rect DialogClientPixelRect(const DialogTemplate& dlg, const DialogBaseUnits& units) {
    // The whole dialog is treated as a rectangle from the origin, so its pixel size follows the
    // same conversion as the controls.
    return DluRectToPixels(0, 0, dlg.cx, dlg.cy, units);
}

}  // namespace prov

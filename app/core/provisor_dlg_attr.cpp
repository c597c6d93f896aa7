// CProvisorDlg: the attribute files (check boxes, browse buttons, loading and size rules).

#include "app/core/attr_identity.h"
#include "app/core/provisor_dlg_private.h"

using prov::ColumnAlign;
using prov::ControlId;
using namespace prov::dlg;

prov::AttrContents CProvisorDlg::PermAttr() {
    std::lock_guard<std::mutex> lock(m_csAttr);
    return m_pPermAttr;
}

prov::AttrContents CProvisorDlg::PermAttrCer() {
    std::lock_guard<std::mutex> lock(m_csAttr);
    return m_pPermAttrCer;
}

void CProvisorDlg::OnBrowsePermAttr() {
    auto path = m_window.OpenFileDialog(kAttrFilter, "", "");
    if (path) {
        LoadAttrFromPath(1, *path);
    }
}

void CProvisorDlg::OnBrowsePermAttrCer() {
    auto path = m_window.OpenFileDialog(kAttrFilter, "", "");
    if (path) {
        LoadAttrFromPath(2, *path);
    }
}

void CProvisorDlg::LoadAttrFromPath(int item, const std::string& path) {
    const bool first = item == 1;
    const ControlId field = first ? prov::kIdcPermAttrPath : prov::kIdcPermAttrCerPath;
    m_window.SetText(field, "");
    if (first) {
        m_window.SetText(prov::kIdcPermAttrIdentity, "");
    }
    prov::AttrContents contents;
    prov::AttrLoadResult result = prov::LoadAttributeFile(
        path, first ? prov::kPermAttrSize : prov::kPermAttrCerSize, contents);
    // The old contents go whatever the outcome; they are swapped for the new ones in one
    // step, so a job reaching the item while a good file loads never finds it empty.
    {
        std::lock_guard<std::mutex> lock(m_csAttr);
        (first ? m_pPermAttr : m_pPermAttrCer) = contents;
    }
    if (result != prov::AttrLoadResult::Loaded) {
        const char* message = prov::AttrLoadMessage(result);
        if (*message != '\0') {
            m_window.MessageBox(message, m_window.GetTitle(), prov::kMbOk);
        }
        return;
    }
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    m_window.SetText(field, ec ? path : full.lexically_normal().string());
    if (first) {
        // Shown, never acted on: a file with an unexpected version or key size is still
        // sent as it is; the operator decides.
        m_window.SetText(prov::kIdcPermAttrIdentity,
                         prov::ReadAttrIdentity(contents->data(), contents->size()).WindowLine());
    }
}

void CProvisorDlg::OnCheckPermAttr() {
    m_bPermAttrChecked = m_window.GetCheck(prov::kIdcPermAttrCheck) == prov::kChecked ? 1 : 0;
    UpdateAttrControls();
}

void CProvisorDlg::OnCheckPermAttrCer() {
    m_bPermAttrCerChecked = m_window.GetCheck(prov::kIdcPermAttrCerCheck) == prov::kChecked ? 1 : 0;
    UpdateAttrControls();
}

void CProvisorDlg::UpdateAttrControls() {
    m_window.Enable(prov::kIdcPermAttrCerPath, m_bPermAttrCerChecked == 1);
    m_window.Enable(prov::kIdcBrowsePermAttrCer, m_bPermAttrCerChecked == 1);
    m_window.Enable(prov::kIdcPermAttrPath, m_bPermAttrChecked == 1);
    m_window.Enable(prov::kIdcBrowsePermAttr, m_bPermAttrChecked == 1);
    if (m_bPermAttrChecked == 0) {
        m_window.SetText(prov::kIdcPermAttrPath, "");
        m_window.SetText(prov::kIdcPermAttrIdentity, "");
        std::lock_guard<std::mutex> lock(m_csAttr);
        m_pPermAttr.reset();
    }
    if (m_bPermAttrCerChecked == 0) {
        m_window.SetText(prov::kIdcPermAttrCerPath, "");
        std::lock_guard<std::mutex> lock(m_csAttr);
        m_pPermAttrCer.reset();
    }
}

// The shell's one way to tie a control to a workspace setting: a member of
// `records::WorkspaceSettings`, read from the model's settings and written through its one
// setter, so a new setting needs no code in the model to be shown or changed.
#pragma once

#include <QCheckBox>
#include <QObject>

#include "app/model/nimbrel_studio_model.h"
#include "app/records/workspace_settings.h"
#include "app/shell/controls/value_binding.h"

namespace nimbrel::shell {

// The binding a control takes for a setting: it reads a choice's case (never its unnamed text)
// and writes through the model, so the setting's observers run.
template <class T>
auto bindSetting(model::NimbrelStudioModel& model, T records::WorkspaceSettings::*member) {
  using Value = std::remove_cvref_t<decltype(records::settingValue(std::declval<const T&>()))>;
  return ValueBinding<Value>{
      [&model, member] { return records::settingValue(model.workspaceSettings().*member); },
      [&model, member](Value value) { model.setWorkspaceSetting(member, value); }};
}

// A check box writes its setting the moment the user clicks it; the view that owns it sets its
// checked state from the model when it refreshes.
inline void bindToggle(QCheckBox* toggle, model::NimbrelStudioModel& model,
                       bool records::WorkspaceSettings::*member) {
  QObject::connect(toggle, &QCheckBox::clicked, toggle,
                   [&model, member](bool on) { model.setWorkspaceSetting(member, on); });
}

}  // namespace nimbrel::shell

// Registration unit of the design-time package and its component editor for connection
// components: the framework editor's verbs plus one that converts a TSQLConnection on a form
// into a TKySQLConnection and back.
#pragma once

#include "IdeDesign.h"

namespace vexdesign60 {

// Last verb: "Convert to TKySQLConnection" on a component of exactly class TSQLConnection,
// else "Convert to TSQLConnection"; the verbs before it are the framework editor's.
class TKySQLConnectionEditor : public ::TSQLConnectionEditor {
  RTL_CLASS(TKySQLConnectionEditor, ::TSQLConnectionEditor)
  IDE_COMPONENT_EDITOR_CLASS(TKySQLConnectionEditor)
  using ::TSQLConnectionEditor::TSQLConnectionEditor;

  void ExecuteVerb(Integer Index) override;
  UnicodeString GetVerb(Integer Index) override;
  Integer GetVerbCount() override;

  // Replaces the edited component by one of the other class with the same owner, name,
  // position, stored properties and event handlers; every class-kind property of the root's
  // components that pointed at the old component points at the new one. The editor goes on
  // with the new component. On a failure the form is left as it was and the error passes on.
  void DoConvert();
};

// Copies the stored published properties of source that dest also publishes (by name,
// except "Name"): an object into dest's own object (Assign), or, where dest holds none, the
// reference itself; event handlers; every other value read with texts preferred.
void CopyComponentProperties(const TComponent& source, TComponent& dest);

// Called by the IDE when it loads the package: TKySQLConnection on the palette page
// "dbExpress", TKySQLConnectionEditor as the editor of TSQLConnection and its descendants.
void Register();

}  // namespace vexdesign60
